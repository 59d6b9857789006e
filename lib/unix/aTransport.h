// aTransport - the table a byte transport plugs in through, and the OS transports
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aWake.h"

// The procedure table a transport plugs in through. Every member receives the
// transport's own reference and checks it before use. In a link exactly one thread
// reads (get, wait) and one thread writes (put, write) at the same time, so a
// transport must allow one reader beside one writer; delete runs after both stopped.

// get: called by the reading thread for one byte. Answers aErrNone with *byte set,
// aErrNotReady when no byte is there yet (polled transports answer at once), aErrEOF
// at the end of input, or the transport's error. Optional: reads answer aErrMode.
typedef aErr (*aStreamGetProc)(uint8_t* byte, void* ref);

// put: called by the writing thread for one byte; aErrNone or the transport's error.
// Optional, but a transport with a write procedure offers put too.
typedef aErr (*aStreamPutProc)(uint8_t byte, void* ref);

// write: called by the writing thread for a block of more than one byte; answers
// aErrNone once every byte is handed to the transport. Optional: blocks go to put.
typedef aErr (*aStreamWriteProc)(const uint8_t* data, size_t length, void* ref);

// delete: called once by aStream_Destroy to release the transport's state.
// Optional; its answer is the answer of aStream_Destroy.
typedef aErr (*aStreamDeleteProc)(void* ref);

// wait: called by the reading thread before a get when it has nothing else to do.
// Blocks until a get may make progress (a byte or an error is there) or timeoutMs
// passes: aErrNone when get is worth calling, aErrTimeout when nothing came, or the
// transport's error. Optional: a transport without it either blocks in get already or
// must be polled, and aStream_WaitReadable answers aErrMode.
typedef aErr (*aStreamWaitProc)(uint32_t timeoutMs, void* ref);

// await: as wait, and it also ends once wake is raised, answering aErrCancel (the wake
// left raised); timeoutMs may be aWAKE_FOREVER. A get that await called worth calling
// never blocks. Optional: the link then waits in short slices between looks at its wake.
typedef aErr (*aStreamAwaitProc)(uint32_t timeoutMs, aWakeRef wake, void* ref);

// ready: as await, but it only watches the transport's descriptor and touches nothing of
// the reading side, so one thread may wait in it while another reads: aErrNone once the
// descriptor polls readable (or hung up), aErrCancel, aErrTimeout or aErrIO. What the
// transport holds in buffers of its own it does not see. Optional.
typedef aErr (*aStreamReadyProc)(uint32_t timeoutMs, aWakeRef wake, void* ref);

typedef struct {
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    aStreamWaitProc wait;
    aStreamAwaitProc await;
    aStreamReadyProc ready;
} aStreamProcs;

// The OS transports. Each opens its record and answers the table that serves it;
// *procs and *ref are set only on success, and procs->del(ref) releases the record.
// The stream modules above wrap them (aStreamSerial, aStreamSocket, aStreamUSB), so
// their headers carry the full promises.

// The rates a serial stream runs at; a baud index is a position in this table.
#define aSERIAL_BAUD_COUNT 8
constexpr uint32_t aSERIAL_BAUDS[aSERIAL_BAUD_COUNT] = {2400,  4800,  9600,   19200,
                                                        38400, 57600, 115200, 230400};

// The baud index of a rate, or -1 for a rate outside the table.
int aStreamSerial_BaudIndex(uint32_t baud);

aErr aTransport_OpenSerial(const char* port, uint32_t baudIndex, bool parity, uint32_t dataBits,
                           uint32_t stopBits, const aStreamProcs** procs, void** ref);
aErr aTransport_OpenSocket(uint32_t address, uint16_t port, const aStreamProcs** procs, void** ref);
// The connection's descriptor, or -1 while a reconnect is under way (see aStream_Descriptor).
int aTransport_SocketDescriptor(void* ref);
aErr aTransport_OpenUSB(uint32_t serialNumber, const aStreamProcs** procs, void** ref);
