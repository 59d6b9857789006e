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
    // The reading side: held by whoever reads the stream and runs the receive state (the
    // packet being assembled, the handshake): the reader thread, or a caller waiting for a
    // reply, who then takes it off the wire itself instead of being handed it by the
    // reader thread. Only fields marked "the reading side's" are guarded by it.
    std::mutex readLock;
    int emptyReads = 0; // the reading side's: waits that said "readable" but brought nothing
    // Callers in aLink_AwaitFirst, and when one last came or left: while callers wait, or
    // did a moment ago, the reader thread stands aside and lets them read.
    std::atomic<int> callersWaiting{0};
    std::atomic<int64_t> lastCallerWait{0}; // steady clock, nanoseconds
    // A caller found the reading side taken and sleeps: whoever lets go of it wakes it.
    std::atomic<bool> readLockMissed{false};
    std::mutex parkLock; // with parked: where the reader thread stands aside
    std::condition_variable parked;
    // Set when a caller's own write failed (a peer that takes nothing, say): callers then
    // queue, so only the writer thread pays the time-outs, until one of its writes works.
    std::atomic<bool> directBlocked{false};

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
// Whether a waiter for a reply still waits: the link runs, and is connected or in a resync
// (the reply may still come in time). The link wakes its input's waiters whenever this
// turns false. For aPacketFifo_AwaitFirstWhile; ref is the record.
bool aLinkRecord_StillConnected(void* ref);
// A waiting caller's turn at reading the stream, for up to ms: until a packet is
// complete or a wait brought nothing. False, doing nothing, when the reading side is
// taken or the link is stopping. For aPacketFifo_AwaitFirstWhile; ref is the record.
bool aLinkRecord_ReadForCaller(void* ref, uint32_t ms);
// Marks a caller beginning or ending a wait for a reply (see callersWaiting).
void aLinkRecord_CallerWaits(aLinkRecord* link, bool begins);
// Adds a record to the packet log under its lock, when there is a log.
void aLinkRecord_Log(aLinkRecord* link, uint8_t direction, const uint8_t* bytes, size_t length);
