// aStream - byte streams over any transport
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aTransport.h"

typedef struct aStream* aStreamRef;

// Errors common to every operation: aErrParam for an invalid stream or a null buffer,
// aErrMode when the stream lacks the procedure the operation needs, aErrResource when
// scratch memory cannot be had.

// A new stream in *stream, owned by the caller (release with aStream_Destroy), like every
// stream creator. The stream keeps ref and hands it to every procedure. aErrParam for a
// null stream pointer, aErrMemory (*stream null) when memory is exhausted.
aErr aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                    aStreamDeleteProc del, void* ref, aStreamRef* stream);

// The same from a full table; the table is copied. aErrParam for a null table too.
aErr aStream_CreateWithProcs(const aStreamProcs* procs, void* ref, aStreamRef* stream);

// Reads exactly length bytes or none: aErrNotReady keeps the bytes obtained for the next
// read; aErrEOF delivers the bytes there were (count is optional and receives them).
aErr aStream_Read(aStreamRef stream, uint8_t* buffer, size_t length);
aErr aStream_ReadCounted(aStreamRef stream, uint8_t* buffer, size_t length, size_t* count);

// Writes length bytes; 0 bytes succeed at once.
aErr aStream_Write(aStreamRef stream, const uint8_t* data, size_t length);

// Waits up to timeoutMs until a read may make progress: aErrNone at once when returned
// bytes are waiting, aErrMode when the transport offers no wait (poll instead),
// otherwise the transport's answer.
aErr aStream_WaitReadable(aStreamRef stream, uint32_t timeoutMs);

// Waits until a read may make progress, the wake is raised or timeoutMs pass (which may be
// aWAKE_FOREVER): aErrNone at once when returned bytes are waiting, aErrCancel for the
// wake (left raised), aErrTimeout, aErrMode when the transport offers no wait (poll
// instead), otherwise the transport's answer. A transport without an await procedure is
// waited on in slices of at most 10 ms, with a look at the wake between them.
aErr aStream_Await(aStreamRef stream, uint32_t timeoutMs, aWakeRef wake);

// Whether the transport offers a readiness wait that may run beside a reading thread, and
// that wait (see aStreamReadyProc; aErrMode without one). Bytes returned to the stream
// and the transport's own buffers are not looked at: the reading side looks first.
bool aStream_HasReady(aStreamRef stream);
aErr aStream_AwaitReady(aStreamRef stream, uint32_t timeoutMs, aWakeRef wake);

// The descriptor whose readability the readiness wait watches, for a thread that waits on
// it together with descriptors of its own, which a level-triggered readiness set lets
// other threads mute while they read. A transport that has one names it (proc answers the
// descriptor now, or -1 while it has none, as during a reconnect); a stream without one
// answers -2. What the readiness wait does not see, this does not either.
typedef int (*aStreamDescriptorProc)(void* ref);
void aStream_SetDescriptor(aStreamRef stream, aStreamDescriptorProc proc);
int aStream_Descriptor(aStreamRef stream);

// Returns bytes to the stream; the next reads see them first, in the order given.
// aErrMemory when the push-back buffer cannot grow (the remaining bytes are not kept).
aErr aStream_Unread(aStreamRef stream, const uint8_t* data, size_t length);

// Reads up to the terminator (consumed, not stored) or until bufferSize bytes are
// stored; all or nothing on aErrNotReady; aErrEOF after a stored byte ends the record.
// A terminator of several bytes is matched anywhere in the byte run, overlaps included;
// the bytes of a broken partial match are ordinary data. received is optional.
aErr aStream_ReadRecord(aStreamRef stream, uint8_t* buffer, size_t* received, size_t bufferSize,
                        const uint8_t* terminator, size_t terminatorLength);

// Writes the data, then the terminator.
aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* data, size_t length,
                         const uint8_t* terminator, size_t terminatorLength);

// Reads up to a NUL, at most bufferSize - 1 bytes, and stores them NUL-terminated.
aErr aStream_ReadCString(aStreamRef stream, char* buffer, size_t bufferSize);

// Writes the text and its NUL.
aErr aStream_WriteCString(aStreamRef stream, const char* text);

// Reads up to the characters of terminatorText, at most bufferSize - 1 bytes, stored
// NUL-terminated.
aErr aStream_ReadCStringRecord(aStreamRef stream, char* buffer, size_t bufferSize,
                               const char* terminatorText);

// Writes the text without its NUL, then terminatorText with its NUL.
aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* terminatorText);

// Copies bytes from one stream to the other until the source reports aErrEOF
// (success) or another error (answered); a put error is answered at once.
aErr aStream_Flush(aStreamRef from, aStreamRef to);

// Calls the delete procedure, frees the stream and nulls the caller's pointer (also for
// an invalid stream, which answers aErrParam). Otherwise answers the delete's result.
aErr aStream_Destroy(aStreamRef* stream);

// File streams through aFile: input has get and delete, output put, write and delete.
// aErrResource and no stream when an argument is missing or the file cannot be opened.
aErr aStream_CreateFileInput(const char* path, aStreamRef* stream);
aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream);
