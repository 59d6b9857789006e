// aPacketFifo - thread-safe packet queues named by numeric ids
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"

typedef uint64_t aPacketFifoId;

// Most packets a FIFO holds; one more discards the whole queue.
#define aPACKETFIFO_CAPACITY 1000

// Answers true to take the packet. Runs with the FIFO's lock held: keep it short and
// never call back into the same FIFO.
typedef bool (*aPacketFilterProc)(const aPacket* packet, void* ref);

// A new empty FIFO's id; 0 when creation fails (0 never names a FIFO).
aPacketFifoId aPacketFifo_Create();

// Discards the packets, wakes every waiter (they answer null) and sets *id to 0.
// aErrParam for a null pointer, aErrNotFound for an unknown id, aErrUnknown otherwise.
aErr aPacketFifo_Destroy(aPacketFifoId* id);

// Packets held; 0 for an unknown id.
size_t aPacketFifo_GetLength(aPacketFifoId id);

// Queues a copy (the caller keeps its packet). aErrParam for an unknown id or invalid
// packet, aErrResource when memory runs out. The put that would make the queue hold
// more than aPACKETFIFO_CAPACITY packets empties it and still answers aErrNone.
aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet);

// Every packet handed out below is a new copy the caller destroys with aPacket_Destroy.

// Oldest packet, or null when empty or unknown.
aPacket* aPacketFifo_Get(aPacketFifoId id);

// Oldest packet, waiting up to timeoutMs for one; null on time-out or destruction.
aPacket* aPacketFifo_Await(aPacketFifoId id, uint32_t timeoutMs);

// Waits up to timeoutMs until the FIFO holds a packet, taking none; false on time-out,
// destruction, aPacketFifo_WakeWaiters or an unknown id.
bool aPacketFifo_AwaitNotEmpty(aPacketFifoId id, uint32_t timeoutMs);

// Oldest packet filter accepts (the rest keep their order), or null.
aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFilterProc filter, void* ref);

// As GetFirst, waiting up to timeoutMs; each packet is offered to filter at most once
// per call. A packet put while the call waits goes straight to it when filter accepts
// it, without passing through the queue; the filter then runs on the putting thread.
// Several waiters whose filters accept the same packet get it in the order they began
// to wait. Each waiter sleeps on a wake of its own: a put wakes only the one it serves.
aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFilterProc filter, void* ref,
                                uint32_t timeoutMs);

// A place among the waiters of AwaitFirst, for a caller that does more than sleep while
// it waits (the link's callers, which may read the stream meanwhile).
typedef struct aPacketFifoWaiter aPacketFifoWaiter;

// Answers the oldest packet filter accepts, when there is one, with *waiter null;
// otherwise null, with *waiter a new place among the waiters (null when the id is
// unknown or memory runs out). From then on every put offers its packet to filter, as
// for AwaitFirst. A waiter is left with aPacketFifo_Leave.
aPacket* aPacketFifo_Enter(aPacketFifoId id, aPacketFilterProc filter, void* ref,
                           aPacketFifoWaiter** waiter);
// The packet handed to the waiter, once (it then waits no longer); null while none was.
aPacket* aPacketFifo_Taken(aPacketFifoWaiter* waiter);
// Whether it still waits: among the waiters of an open FIFO, nothing handed to it yet.
bool aPacketFifo_Waiting(aPacketFifoWaiter* waiter);
// Sleeps up to timeoutMs until a packet is handed to the waiter (answered, as by
// Taken), it is woken (WakeFirst, WakeWaiters) or the FIFO is destroyed; null then. A
// wake that came since the last sleep ends it at once.
aPacket* aPacketFifo_Sleep(aPacketFifoWaiter* waiter, uint32_t timeoutMs);
// Leaves the waiters, frees the place and nulls the pointer; answers a packet handed
// and not taken yet, which the caller owns.
aPacket* aPacketFifo_Leave(aPacketFifoWaiter** waiter);

// Wakes the waiter that began to wait first among those still waiting; false when none
// waits (nothing for an unknown id).
bool aPacketFifo_WakeFirst(aPacketFifoId id);
// Whether anyone waits in AwaitFirst or holds a place; false for an unknown id.
bool aPacketFifo_HasWaiters(aPacketFifoId id);
// Wakes every waiter of AwaitFirst (which waits on) and every place (whose sleep ends),
// and ends every AwaitNotEmpty; nothing for an unknown id.
void aPacketFifo_WakeWaiters(aPacketFifoId id);

// Removes and destroys every packet filter accepts; answers how many.
size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFilterProc filter, void* ref);
