// aStream - byte streams over any transport
#include "aStream.h"
#include "aMisuse.h"

#include <cstdlib>
#include <cstring>

#include "aFile.h"

namespace {
constexpr uint16_t kStreamMarker = 0x4321;
constexpr size_t kPushBackStep = 512;
// Reads this short use scratch space on the stack: the link reads one byte at a time.
constexpr size_t kStackScratch = 64;
// A stream with a wait but no await is waited on this long at a time.
constexpr uint32_t kForeignSliceMs = 10;
} // namespace

// The stream's state: the procedure table and ref given at creation, and a push-back ring that
// takeByte drains before the transport is asked.
struct aStream {
    uint16_t check; // kStreamMarker while live
    aStreamProcs procs;
    void* ref;
    // Ring of bytes returned to the stream; touched only by the reading thread.
    uint8_t* pushBack;
    // Ring indices: readPos is the oldest waiting byte, writePos the next free slot, and count the
    // bytes waiting; all, capacity included, start at 0 from calloc until the first push-back.
    size_t count, capacity, readPos, writePos;
    aStreamDescriptorProc descriptor; // null: none
};

namespace {

// A stream counts as live only while check holds the marker, which aStream_CreateWithProcs sets
// and aStream_Destroy zeroes before freeing.
bool valid(const aStream* s) {
    return s != nullptr && s->check == kStreamMarker;
}

// Grows the ring by one step when only one slot is left, oldest byte first at 0.
aErr growPushBack(aStream* s) {
    // Linearises the ring into the new block: with capacity 512, readPos 500 and count 511, slots
    // 500..511 then 0..498 land at 0..510. On first use count is 0, so the loop never takes a
    // modulo by a zero capacity. On malloc failure the old ring stays as it was.
    size_t capacity = s->capacity + kPushBackStep;
    uint8_t* grown = static_cast<uint8_t*>(malloc(capacity));
    if (!grown) return aErrMemory;
    for (size_t i = 0; i < s->count; i++)
        grown[i] = s->pushBack[(s->readPos + i) % s->capacity];
    free(s->pushBack);
    s->pushBack = grown;
    s->capacity = capacity;
    s->readPos = 0;
    s->writePos = s->count;
    return aErrNone;
}

aErr pushBackByte(aStream* s, uint8_t byte) {
    // Growing when one slot is left keeps count below capacity. With capacity 512 the ring takes
    // bytes up to count 511, and the next push grows it to 1024.
    if (s->capacity == 0 || s->count + 1 >= s->capacity) {
        aErr err = growPushBack(s);
        if (err != aErrNone) return err;
    }
    s->pushBack[s->writePos] = byte;
    s->writePos = (s->writePos + 1) % s->capacity;
    s->count++;
    return aErrNone;
}

// Returned bytes first, then the transport.
aErr takeByte(aStream* s, uint8_t* byte) {
    if (s->count > 0) {
        *byte = s->pushBack[s->readPos];
        s->readPos = (s->readPos + 1) % s->capacity;
        s->count--;
        return aErrNone;
    }
    // The ring is empty here, so the transport's answer, including aErrNotReady or aErrEOF, goes
    // straight to the caller.
    return s->procs.get(byte, s->ref);
}

// Scratch space for one read: on the stack when small, else on the heap.
class Scratch {
  public:
    // The initialiser of bytes reads heap, which works because members are initialised in
    // declaration order and heap is declared before bytes. A failed malloc leaves bytes null,
    // which callers check through data(). A length of 0 uses local.
    explicit Scratch(size_t length)
        : heap(length > kStackScratch ? static_cast<uint8_t*>(malloc(length)) : nullptr),
          bytes(length > kStackScratch ? heap : local) {}
    // In the stack case heap is null, and free(nullptr) does nothing.
    ~Scratch() { free(heap); }
    // A copy would free heap twice, or point bytes into another object's local array.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* data() { return bytes; }

  private:
    uint8_t local[kStackScratch];
    uint8_t* heap;
    uint8_t* bytes;
};

bool endsWith(const uint8_t* data, size_t n, const uint8_t* tail, size_t tailLength) {
    return n >= tailLength && memcmp(data + n - tailLength, tail, tailLength) == 0;
}

} // namespace

aErr aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                    aStreamDeleteProc del, void* ref, aStreamRef* stream) {
    // The wait, await and ready entries stay null, so aStream_WaitReadable and aStream_Await
    // answer aErrMode for such a stream.
    aStreamProcs procs = {get, put, write, del, nullptr, nullptr, nullptr};
    return aStream_CreateWithProcs(&procs, ref, stream);
}

aErr aStream_CreateWithProcs(const aStreamProcs* procs, void* ref, aStreamRef* stream) {
    if (aMISUSE(!stream)) return aErrParam;
    *stream = nullptr;
    if (aMISUSE(!procs)) return aErrParam;
    aStream* s = static_cast<aStream*>(calloc(1, sizeof(aStream)));
    if (!s) return aErrMemory;
    s->procs = *procs;
    s->ref = ref;
    s->check = kStreamMarker;
    *stream = s;
    return aErrNone;
}

aErr aStream_ReadCounted(aStreamRef stream, uint8_t* buffer, size_t length, size_t* count) {
    if (count) *count = 0;
    if (aMISUSE(!valid(stream) || !buffer)) return aErrParam;
    if (!stream->procs.get) return aErrMode;
    // Bytes gather in scratch rather than in buffer, so the caller's buffer is left untouched
    // unless the read completes or ends at EOF.
    Scratch scratch(length);
    if (!scratch.data()) return aErrResource;
    size_t got = 0;
    aErr err = aErrNone;
    // Example: length 4 with the transport giving 2 bytes and then aErrNotReady pushes those 2
    // back. Giving 2 and then aErrEOF copies 2, sets count to 2 and answers aErrEOF. A length of 0
    // answers aErrNone at once.
    while (got < length && (err = takeByte(stream, scratch.data() + got)) == aErrNone)
        got++;
    if (err == aErrNotReady) {
        // All or nothing: the next read sees these bytes again.
        aStream_Unread(stream, scratch.data(), got);
        return aErrNotReady;
    }
    if (err != aErrNone && err != aErrEOF) return err;
    memcpy(buffer, scratch.data(), got);
    if (count) *count = got;
    return err;
}

aErr aStream_Read(aStreamRef stream, uint8_t* buffer, size_t length) {
    return aStream_ReadCounted(stream, buffer, length, nullptr);
}

aErr aStream_Unread(aStreamRef stream, const uint8_t* data, size_t length) {
    if (aMISUSE(!valid(stream) || (!data && length > 0))) return aErrParam;
    // Returned bytes go before any still waiting, so a record's bytes keep their order.
    size_t waiting = stream->count;
    for (size_t i = 0; i < length; i++) {
        aErr err = pushBackByte(stream, data[i]);
        if (err != aErrNone) return err;
    }
    for (size_t i = 0; i < waiting; i++) {
        uint8_t b;
        takeByte(stream, &b);
        pushBackByte(stream, b);
    }
    return aErrNone;
}

aErr aStream_Write(aStreamRef stream, const uint8_t* data, size_t length) {
    // data is checked before length, so a null pointer with length 0 still answers aErrParam.
    if (aMISUSE(!valid(stream) || !data)) return aErrParam;
    if (!stream->procs.put && !stream->procs.write) return aErrMode;
    if (length == 0) return aErrNone;
    // Runs of several bytes prefer write and single bytes prefer put. A single byte goes through
    // write only when put is missing.
    if (length > 1 && stream->procs.write) return stream->procs.write(data, length, stream->ref);
    if (!stream->procs.put) return stream->procs.write(data, length, stream->ref);
    // Bytes go out one put at a time; the first failure stops the loop, and bytes already put stay
    // sent.
    for (size_t i = 0; i < length; i++) {
        aErr err = stream->procs.put(data[i], stream->ref);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aErr aStream_WaitReadable(aStreamRef stream, uint32_t timeoutMs) {
    if (aMISUSE(!valid(stream))) return aErrParam;
    // Pushed-back bytes can be read without the transport, so the transport is not asked.
    if (stream->count > 0) return aErrNone;
    if (!stream->procs.wait) return aErrMode;
    return stream->procs.wait(timeoutMs, stream->ref);
}

aErr aStream_Await(aStreamRef stream, uint32_t timeoutMs, aWakeRef wake) {
    if (aMISUSE(!valid(stream))) return aErrParam;
    if (stream->count > 0) return aErrNone;
    if (stream->procs.await) return stream->procs.await(timeoutMs, wake, stream->ref);
    if (!stream->procs.wait) return aErrMode;
    // A caller's stream that knows no wake: short waits, a look at the wake after each.
    for (;;) {
        if (aWake_IsRaised(wake)) return aErrCancel;
        // Example: 25 ms waits in slices of 10, 10 and 5, then answers aErrTimeout. aWAKE_FOREVER
        // is never reduced. A timeout of 0 makes one wait of 0 and then times out.
        uint32_t slice = timeoutMs < kForeignSliceMs ? timeoutMs : kForeignSliceMs;
        aErr err = stream->procs.wait(slice, stream->ref);
        if (err != aErrTimeout) return err;
        if (timeoutMs != aWAKE_FOREVER) timeoutMs -= slice;
        if (timeoutMs == 0) return aErrTimeout;
    }
}

bool aStream_HasReady(aStreamRef stream) {
    return valid(stream) && stream->procs.ready;
}

aErr aStream_AwaitReady(aStreamRef stream, uint32_t timeoutMs, aWakeRef wake) {
    if (aMISUSE(!valid(stream))) return aErrParam;
    if (!stream->procs.ready) return aErrMode;
    return stream->procs.ready(timeoutMs, wake, stream->ref);
}

void aStream_SetDescriptor(aStreamRef stream, aStreamDescriptorProc proc) {
    if (valid(stream)) stream->descriptor = proc;
}

int aStream_Descriptor(aStreamRef stream) {
    // -2 covers both an invalid stream and a stream given no descriptor procedure; -1 is left for
    // the procedure's own answer.
    if (!valid(stream) || !stream->descriptor) return -2;
    return stream->descriptor(stream->ref);
}

aErr aStream_ReadRecord(aStreamRef stream, uint8_t* buffer, size_t* received, size_t bufferSize,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (received) *received = 0;
    if (aMISUSE(!valid(stream) || !buffer || bufferSize == 0 || !terminator ||
                terminatorLength == 0))
        return aErrParam;
    if (!stream->procs.get) return aErrMode;
    // Room for a full record plus a terminator still being matched.
    size_t room = bufferSize + terminatorLength;
    Scratch scratch(room);
    uint8_t* bytes = scratch.data();
    if (!bytes) return aErrResource;
    size_t n = 0; // bytes taken, terminator bytes included
    aErr err = aErrNone;
    bool ended = false;
    // Example: terminator "\r\n" with input "ab\r\n" stops at n 4, drops the terminator and
    // delivers 2 bytes. A record longer than bufferSize stops after bufferSize bytes, and the rest
    // stays in the stream.
    while (!ended && (err = takeByte(stream, bytes + n)) == aErrNone) {
        n++;
        if (endsWith(bytes, n, terminator, terminatorLength)) {
            n -= terminatorLength;
            ended = true;
        } else if (n >= bufferSize) {
            ended = true;
        }
    }
    if (err == aErrNotReady) {
        aStream_Unread(stream, bytes, n);
        return aErrNotReady;
    }
    // EOF before any byte is a plain end. EOF after some bytes delivers them with aErrNone. An
    // immediate terminator gives an empty record, also aErrNone.
    if (err == aErrEOF && n == 0) return aErrEOF;
    if (err != aErrNone && err != aErrEOF) return err;
    memcpy(buffer, bytes, n);
    if (received) *received = n;
    return aErrNone;
}

aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* data, size_t length,
                         const uint8_t* terminator, size_t terminatorLength) {
    if (aMISUSE(!terminator)) return aErrParam;
    // Validation of stream and data is left to aStream_Write; a failed data write sends no
    // terminator.
    aErr err = aStream_Write(stream, data, length);
    if (err != aErrNone) return err;
    return aStream_Write(stream, terminator, terminatorLength);
}

aErr aStream_ReadCStringRecord(aStreamRef stream, char* buffer, size_t bufferSize,
                               const char* terminatorText) {
    if (aMISUSE(!buffer || bufferSize == 0 || !terminatorText)) return aErrParam;
    // An empty terminator text stands for the NUL itself.
    size_t termLength = strlen(terminatorText);
    const uint8_t nul = 0;
    const uint8_t* term = termLength ? reinterpret_cast<const uint8_t*>(terminatorText) : &nul;
    size_t got = 0;
    // bufferSize - 1 keeps one byte for the NUL. A bufferSize of 1 passes 0, so aStream_ReadRecord
    // answers aErrParam and the buffer becomes an empty string.
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &got, bufferSize - 1,
                                  term, termLength ? termLength : 1);
    // got never exceeds bufferSize - 1, so this index stays inside the buffer. On any error the
    // buffer is set to an empty string.
    buffer[err == aErrNone ? got : 0] = '\0';
    return err;
}

aErr aStream_ReadCString(aStreamRef stream, char* buffer, size_t bufferSize) {
    return aStream_ReadCStringRecord(stream, buffer, bufferSize, "");
}

aErr aStream_WriteCString(aStreamRef stream, const char* text) {
    if (aMISUSE(!text)) return aErrParam;
    // The + 1 sends the NUL, which aStream_ReadCString uses as its terminator.
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* terminatorText) {
    if (aMISUSE(!text || !terminatorText)) return aErrParam;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(terminatorText),
                               strlen(terminatorText) + 1);
}

aErr aStream_Flush(aStreamRef from, aStreamRef to) {
    if (aMISUSE(!valid(from) || !valid(to))) return aErrParam;
    // Only put is used on the destination, so a destination with only write answers aErrMode.
    if (!from->procs.get || !to->procs.put) return aErrMode;
    for (;;) {
        uint8_t byte;
        // takeByte sends pushed-back source bytes first. aErrNotReady from the source ends the
        // copy and is answered, not retried.
        aErr err = takeByte(from, &byte);
        if (err == aErrEOF) return aErrNone;
        if (err != aErrNone) return err;
        err = to->procs.put(byte, to->ref);
        if (err != aErrNone) return err;
    }
}

aErr aStream_Destroy(aStreamRef* stream) {
    if (aMISUSE(!stream)) return aErrParam;
    aStream* s = *stream;
    *stream = nullptr;
    if (aMISUSE(s && !valid(s))) return aErrParam;
    // A null here, as after an earlier destroy, answers aErrParam without a misuse report.
    if (!s) return aErrParam; // a second destroy is harmless
    // The delete procedure runs while the stream and its ring still exist; its result is what
    // Destroy answers.
    aErr err = s->procs.del ? s->procs.del(s->ref) : aErrNone;
    free(s->pushBack);
    s->check = 0;
    free(s);
    return err;
}

// File streams -------------------------------------------------------------

namespace {

aErr fileGet(uint8_t* byte, void* ref) {
    aFileRef file = static_cast<aFileRef>(ref);
    if (!file) return aErrIO;
    size_t n = 0;
    aErr err = aFile_Read(file, byte, 1, &n);
    // A read that succeeds with no bytes means the file has ended.
    if (err == aErrNone && n == 0) return aErrEOF;
    return err;
}

aErr fileWrite(const uint8_t* data, size_t length, void* ref) {
    aFileRef file = static_cast<aFileRef>(ref);
    if (!file) return aErrIO;
    size_t n = 0;
    aErr err = aFile_Write(file, data, length, &n);
    // A short write counts as aErrIO even when aFile_Write reports success.
    if (err == aErrNone && n != length) return aErrIO;
    return err;
}

aErr filePut(uint8_t byte, void* ref) {
    return fileWrite(&byte, 1, ref);
}

aErr fileDelete(void* ref) {
    aFileRef file = static_cast<aFileRef>(ref);
    // Closes through a local copy of the pointer; the stream is freed right after by
    // aStream_Destroy.
    return file ? aFile_Close(&file) : aErrNone;
}

aErr createFileStream(const char* path, aFileMode mode, const aStreamProcs& procs,
                      aStreamRef* stream) {
    if (!path || !stream) return aErrResource;
    *stream = nullptr;
    aFileRef file = aFile_Open(path, mode);
    if (!file) return aErrResource;
    // The stream failed, so the file is closed here to avoid leaking it. Every failure in this
    // helper, including a missing argument, answers aErrResource.
    if (aStream_CreateWithProcs(&procs, file, stream) != aErrNone) {
        aFile_Close(&file);
        return aErrResource;
    }
    return aErrNone;
}

} // namespace

aErr aStream_CreateFileInput(const char* path, aStreamRef* stream) {
    // Only get is given, so writing to this stream answers aErrMode.
    const aStreamProcs procs = {fileGet, nullptr, nullptr, fileDelete, nullptr, nullptr, nullptr};
    return createFileStream(path, aFileModeReadOnly, procs, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream) {
    // No get is given, so reading from this stream answers aErrMode.
    const aStreamProcs procs = {nullptr, filePut, fileWrite, fileDelete, nullptr, nullptr, nullptr};
    return createFileStream(path, aFileModeWriteOnly, procs, stream);
}
