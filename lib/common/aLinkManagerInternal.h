// aLinkManagerInternal - one link's record, its reader and writer threads and handshake
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "aError.h"
#include "aMutex.h"
#include "aPacket.h"
#include "aPacketDebug.h"
#include "aStream.h"
#include "aThread.h"
#include "aWaitSet.h"
#include "aWake.h"
#include "aPacketFifo.h"

#define aLINK_CHECK 0xCEED

// Sync handshake states; the module answers each magic request with A, 0.
enum : int {
    kSyncStateDone = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
};

// Fields read by one thread and written by another are atomic. The record is shared
// (std::shared_ptr) between the table and any call in progress, so a call that raced a
// destroy finds a cleared marker instead of freed memory; the locks and the receive
// packet live until the last holder lets go.
struct aLinkRecord {
    std::atomic<uint16_t> check{0}; // aLINK_CHECK while live
    uint32_t id = 0;
    std::atomic<bool> running{false}; // both threads run while it is set
    std::atomic<int> status{0};
    std::atomic<aPacketFifoId> input{0};  // received packets
    std::atomic<aPacketFifoId> output{0}; // packets waiting to be sent
    aPacket* receive = nullptr;           // the packet being assembled; the reading side's
    aThreadRef reader = nullptr;
    aThreadRef writer = nullptr;
    std::atomic<bool> readerReady{false};
    std::atomic<bool> writerReady{false};
    aStreamRef stream = nullptr; // owned; only the threads use it while they run
    std::atomic<int> heartbeatState{0};
    std::atomic<int> syncState{0};
    // The reading side's: when the handshake in progress last heard from the module.
    std::chrono::steady_clock::time_point syncSeen;
    // Address queries sent and not answered yet: their answers are not surplus.
    std::atomic<int> addressQueries{0};
    uint8_t syncAddress = 0;              // the reading side's alone
    std::atomic<bool> syncRequest{false}; // asks the reader to start a handshake
    aPacketLog* log = nullptr;            // guarded by logLock
    size_t logSize = 0;                   // guarded by logLock
    aMutexRef logLock = nullptr;
    // Whether log is set, readable without the lock: most links never open a log, and
    // their packets should not pay for its lock.
    std::atomic<bool> hasLog{false};
    aPacketFilterProc userFilter = nullptr; // guarded by userFilterLock
    void* userRef = nullptr;
    aMutexRef userFilterLock = nullptr;
    std::atomic<bool> pooled{false};
    std::mutex control; // one start, stop or reset at a time
    // Held by whoever writes to the stream: the writer thread from before it dequeues
    // until its write is done, or a caller writing its packet itself.
    std::mutex writeLock;
    // The reading side: held by whoever waits on and reads the stream and runs the receive
    // state (the packet being assembled, the handshake): the reader thread, or a caller
    // waiting for a reply, who then takes it off the wire itself instead of being handed
    // it by the reader thread. Only fields marked "the reading side's" are guarded by it.
    // Callers read only while no user filter is installed and the link is connected or
    // resyncing; the input FIFO's waiters are the only record of who waits.
    std::mutex readLock;
    int emptyReads = 0; // the reading side's: waits that said "readable" but brought nothing
    // Raised to end the stream wait of whoever holds the reading side: a caller that
    // begins to wait while the reader thread holds it, a stop, a sync, a filter installed.
    aWakeRef wake = nullptr;
    // Who holds the reading side (kHolder...), so a caller raises the wake only for the
    // reader thread and not for another caller, who hands the side on when it leaves.
    std::atomic<int> holder{0};
    // The reader thread waits for bytes without holding the reading side, on the stream
    // and readerWake: a wake of its own, as the holder of the reading side meanwhile
    // lowers the other.
    std::atomic<bool> readerIdle{false};
    aWakeRef readerWake = nullptr;
    // Where the stream names its descriptor, the reader thread waits on it and on
    // readerWake in a level-triggered readiness set (an epoll), and callers that wait for
    // replies mute the stream's descriptor in it instead of waking the reader thread: it
    // sleeps through their exchanges, and the last caller to leave unmutes it, waking it
    // only when bytes are left over (the kernel's at once, the stream's own buffers by a
    // call). Streams without one fall back to the reader thread standing aside when called.
    aWaitSetRef readerSet = nullptr;
    std::atomic<bool> muting{false}; // set at start: the reader thread waits in readerSet
    // Where the reader thread stands aside while callers read: a count of the events
    // that may end that (a caller leaving last, stop, sync, start, a filter, a status).
    std::mutex parkLock;
    std::condition_variable parked;
    uint64_t readerCalls = 0; // guarded by parkLock
    // A user filter is installed: callers leave the reading to the reader thread, so
    // filters run there alone.
    std::atomic<bool> filtered{false};
    // Set when a caller's own write failed (a peer that takes nothing, say): callers then
    // queue, so only the writer thread pays the time-outs, until one of its writes works.
    std::atomic<bool> directBlocked{false};

    // A link server's tap: sees every received packet first, on whichever thread reads,
    // and takes the stream packets it answers true for. Guarded by tapLock; tapped says
    // whether one is set without the lock.
    aPacketFilterProc tap = nullptr;
    void* tapRef = nullptr;
    std::mutex tapLock;
    std::atomic<bool> tapped{false};

    // A served link's turns at the module (aLink_BeginServerTurn): the link server's
    // worker and this process's own callers take turns, so that neither drains nor takes
    // the other's replies. All but served are guarded by gateLock.
    std::atomic<bool> served{false};
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool serverIn = false;      // the worker holds the turn
    bool serverWaiting = false; // the worker waits for it: no new local request starts
    int localCalls = 0;         // local calls using the link now
    int localWaiting = 0;       // local calls waiting to begin
    bool serverLast = false;    // the last turn was the worker's: a waiting local call goes next
    int localPending = 0;       // replies local requests still await...
    bool localRun = false;      // or a local set-bytes run is not sent whole yet...
    std::chrono::steady_clock::time_point leaseEnd; // ...until then at the latest
    // Set while the worker waits and no local request is owed a reply: local waits step
    // aside (aLinkRecord_Await with yieldable).
    std::atomic<bool> yieldLocal{false};
    std::atomic<uint64_t> yields{0}; // how often yieldLocal was set

    ~aLinkRecord();
};

// Sets up a record for a stream (which it takes; null leaves LINK_NO_STREAM): new FIFOs,
// receive packet and locks, no log, no filter. aErrMemory or aErrResource on failure.
aErr aLinkRecord_Init(aLinkRecord* link, uint32_t id, aStreamRef stream);

// Releases what Init made except the locks and the receive packet, which the destructor
// frees; the stream is destroyed unless keepStream is set (then it is answered).
aStreamRef aLinkRecord_Release(aLinkRecord* link, bool keepStream);

// Starts both threads and waits up to 2 s for them (see aLink_Start).
aErr aLinkRecord_Start(aLinkRecord* link);
// Stops both threads after queueing the force route off (see aLink_Stop).
aErr aLinkRecord_Stop(aLinkRecord* link);
// Writes packet on the caller's thread when the link runs unpooled, nothing is queued
// and nobody is writing; false (nothing done) when it must be queued instead. A write
// error is traced, as the writer thread does.
bool aLinkRecord_WriteNow(aLinkRecord* link, const aPacket* packet);
// Queues the one-byte force-route packet.
aErr aLinkRecord_ForceRoute(aLinkRecord* link, bool on);
// Asks the reader for a handshake and waits for it (see aLink_Sync).
aErr aLinkRecord_Sync(aLinkRecord* link);
// Waits up to timeoutMs for the first received packet filter takes, reading the stream
// meanwhile while callers may and nobody else does; with whileConnected it ends, null,
// as soon as the link leaves the connected states (or resync).
// Whether a waiter for a reply still waits: the link runs, and is connected or in a resync
// (the reply may still come in time). The link wakes its input's waiters whenever this
// turns false.
bool aLinkRecord_StillConnected(const aLinkRecord* link);
// With yieldable it also ends, null, once yieldLocal is set.
aPacket* aLinkRecord_Await(aLinkRecord* link, aPacketFilterProc filter, void* ref,
                           uint32_t timeoutMs, bool whileConnected, bool yieldable = false);
// Every waiter for packets looks again at what it waits for, and the reading side at
// its stream's wait.
void aLinkRecord_CallWaiters(aLinkRecord* link);
// Installs or removes the user filter; callers that read hand the reading back first.
void aLinkRecord_SetUserFilter(aLinkRecord* link, aPacketFilterProc filter, void* ref);
// Installs or removes the tap; unlike a user filter it leaves callers reading.
void aLinkRecord_SetTap(aLinkRecord* link, aPacketFilterProc tap, void* ref);
// Adds a record to the packet log under its lock, when there is a log.
void aLinkRecord_Log(aLinkRecord* link, uint8_t direction, const uint8_t* bytes, size_t length);
