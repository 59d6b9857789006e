// aLinkManagerInternal - one link's record, its reader and writer threads and handshake
#include "aLinkManagerInternal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "aLink.h"
#include "aTime.h"
#include "Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// A handshake that saw no byte for this long is repeated, whatever the transport: some
// block in their read instead of their wait, some are polled. The reading side waits on
// the stream no longer than this while a handshake is due or in progress; otherwise it
// waits until bytes come or it is called.
constexpr uint32_t kSyncQuietMs = 50;
constexpr auto kSyncQuiet = std::chrono::milliseconds(kSyncQuietMs);
// Polled streams (no wait procedure): pause between empty reads.
constexpr uint32_t kPollPauseMs = 1;
// A wait that says "readable" while gets keep answering nothing this many times (a COBS
// frame is at most 33 bytes) means a hang-up the transport cannot report; slow down.
constexpr int kFruitlessReadsBeforePause = 64;
// The writer's wait for a queued packet. A stop wakes it, so this only bounds what a
// lost wake could cost; an idle link's writer wakes once a second.
constexpr uint32_t kWriterSliceMs = 1000;
// After a stop the writer still sends what was queued, but a peer that takes nothing
// must not hold the stop: the leftovers go at the first failed write or after this.
constexpr auto kFinalDrainLimit = std::chrono::milliseconds(1000);
constexpr uint32_t kIoErrorPauseMs = 100;
constexpr int kStartupWaitMs = 2000;
constexpr int kSyncWaitMs = 2000;
constexpr uint32_t kSyncSettleMs = 100;
constexpr int kMagicRequests = 6;
constexpr size_t kPoolSize = 4096;
// After an append the pool must still fit the largest image.
constexpr size_t kPoolFill = kPoolSize - aPACKET_MAX_IMAGE;

// Written under the network package of the log, or always while the library's own
// trace switches are on.
void trace(const char* what, aErr err, uint32_t id) {
    uint32_t package =
        aCorvaneDebuggingEnable && aCorvaneDebuggingLevel > 0 ? 0u : uint32_t(DEBUG_Network);
    Log::log(package, "aLink %u: %s (%s)\n", id, what, aError_GetErrorText(err));
}

bool acceptAll(const aPacket*, void*) {
    return true;
}

// Who holds the reading side.
enum : int { kHolderNone = 0, kHolderReader = 1, kHolderCaller = 2 };

// Calls the reader thread where it stands aside, pauses or waits without the reading
// side, to look again.
void callReader(aLinkRecord* link) {
    {
        std::lock_guard<std::mutex> lock(link->parkLock);
        link->readerCalls++;
    }
    link->parked.notify_one();
    // After the count: a reader thread that was not idle yet sees the count change.
    if (link->readerIdle) aWake_Raise(link->readerWake);
}

// Ends the stream wait of whoever holds the reading side, and calls the reader thread.
void callReadingSide(aLinkRecord* link) {
    aWake_Raise(link->wake);
    callReader(link);
}

// Callers read the stream themselves only while the link is connected or resyncing and
// no user filter is installed, which must run on the reader thread.
bool callersMayRead(const aLinkRecord* link) {
    int status = link->status;
    return link->running && !link->filtered && (status == LINK_RUNNING || status == LINK_SYNCING);
}

// Every waiter asks again whether it still waits and may read, and the reader thread
// whether it stands aside.
void statusChanged(aLinkRecord* link) {
    aPacketFifo_WakeWaiters(link->input);
    callReader(link);
}

// Moves the status unless a stop has claimed the link; the reader never undoes a stop.
void setStatus(aLinkRecord* link, int to) {
    int now = link->status;
    do {
        if (now == LINK_STOPPING || now == LINK_STOPPED || now == to) return;
    } while (!link->status.compare_exchange_weak(now, to));
    statusChanged(link);
}

aErr queueBytes(aLinkRecord* link, uint8_t address, uint8_t length, const uint8_t* data) {
    aPacket* p = aPacket_CreateWithData(address, length, data);
    if (!p) return aErrMemory;
    aErr err = aPacketFifo_Put(link->output, p);
    aPacket_Destroy(&p);
    return err;
}

// ---- Reader -----------------------------------------------------------------------------

// Puts the stream back in step: six magic requests, each answered with A, 0.
void startSync(aLinkRecord* link) {
    setStatus(link, LINK_SYNCING);
    link->syncState = kSyncStateStart;
    link->syncSeen = Clock::now();
    aPacket_Reset(link->receive);
    const uint8_t none = 0;
    for (int i = 0; i < kMagicRequests; i++)
        if (queueBytes(link, aLINK_MAGIC_ADDRESS, 0, &none) != aErrNone) return;
    link->syncState = kSyncStateByte1;
}

void syncDone(aLinkRecord* link) {
    link->syncState = kSyncStateDone;
    int expected = LINK_SYNCING;
    // A stop that began meanwhile keeps its status.
    link->status.compare_exchange_strong(expected, LINK_RUNNING);
}

void syncByte(aLinkRecord* link, uint8_t byte) {
    switch (link->syncState.load()) {
    case kSyncStateByte1:
        if (byte == 0 || (byte & 1)) return startSync(link);
        link->syncAddress = byte;
        link->syncState = kSyncStateByte2;
        return;
    case kSyncStateByte2:
        link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        return;
    case kSyncStateByte3:
        link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        return;
    case kSyncStateByte4:
        if (byte == 0) return syncDone(link);
        link->syncState = kSyncStateStart;
        return;
    default:
        return startSync(link);
    }
}

// Two data bytes 0, v: answered at once with 0, v + 2 and kept from the users.
bool answerHeartbeat(aLinkRecord* link, const aPacket* p) {
    if (p->dataSize != 2 || p->data[0] != 0 || link->heartbeatState >= 2) return false;
    uint8_t v = p->data[1];
    if (v == 0) link->heartbeatState = 2;
    if (v == 1) link->heartbeatState = 3;
    const uint8_t answer[2] = {0, uint8_t(v + 2)};
    aErr err = queueBytes(link, p->address, 2, answer);
    if (err != aErrNone) trace("heartbeat answer not queued", err, link->id);
    link->heartbeatState = 0;
    return true;
}

// The module answers every magic request, and a handshake sends several: answers that
// come after it ended are dropped, unless an address query waits for one.
bool surplusSyncAnswer(aLinkRecord* link, const aPacket* p) {
    if (p->dataSize != 0) return false;
    int queries = link->addressQueries;
    while (queries > 0 && !link->addressQueries.compare_exchange_weak(queries, queries - 1)) {
    }
    return queries <= 0 && link->syncAddress != 0 && p->address == link->syncAddress;
}

// Filters run on the reader thread alone (onReader). A caller reads only while none is
// installed; one installed during its turn sees the packets the caller completes from
// then on as having come before it.
aErr handlePacket(aLinkRecord* link, bool onReader) {
    aPacket* p = link->receive;
    uint8_t image[aPACKET_MAX_IMAGE];
    size_t length = 0;
    if (link->hasLog && aPacket_GetBytes(p, image, sizeof image, &length) == aErrNone)
        aLinkRecord_Log(link, aPACKETLOG_IN, image, length);
    // A link server's stream packets are its own unless the process's callers filter
    // the stream themselves; they then see those packets too, as on a link not served.
    bool consumed = false;
    if (link->tapped) {
        std::lock_guard<std::mutex> tapping(link->tapLock);
        if (link->tap) consumed = link->tap(p, link->tapRef) && !link->filtered;
    }
    if (onReader && link->filtered) {
        aMutex_Lock(link->userFilterLock);
        if (link->userFilter) consumed = link->userFilter(p, link->userRef);
        aMutex_Unlock(link->userFilterLock);
    }
    aErr err = aErrNone;
    if (!consumed && !answerHeartbeat(link, p) && !surplusSyncAnswer(link, p))
        err = aPacketFifo_Put(link->input, p);
    aPacket_Reset(p);
    return err;
}

// True when a packet was completed and delivered.
bool addByte(aLinkRecord* link, uint8_t byte, bool onReader) {
    aErr err = aPacket_AddByte(link->receive, byte);
    // A zero or odd address, or a bad length, means we are out of step with the module.
    if (err != aErrNone || (link->receive->address & 1)) {
        startSync(link);
        return false;
    }
    if (!aPacket_IsComplete(link->receive)) return false;
    if (handlePacket(link, onReader) != aErrNone) setStatus(link, LINK_PACKET_ERROR);
    return true;
}

// After a wait and a read that still found nothing: a failed link starts a handshake at
// once, and one in progress is repeated once it heard nothing for a while. A sync asked
// for but not begun yet (its request is on its way) is no handshake gone quiet.
void afterEmptyRead(aLinkRecord* link) {
    int status = link->status;
    if (link->syncRequest) return; // the next turn starts one anyway
    if (status == LINK_IO_ERROR || (status == LINK_SYNCING && link->syncState != kSyncStateDone &&
                                    Clock::now() - link->syncSeen >= kSyncQuiet))
        startSync(link);
}

// While callers wait for replies and may read, the reader thread leaves the reading to
// them: reading too, it would take their replies first and hand them over through
// another thread. A handshake asked for is its to start.
bool readerStandsAside(aLinkRecord* link) {
    return !link->syncRequest && callersMayRead(link) && aPacketFifo_HasWaiters(link->input);
}

// How a turn at the reading side ended.
enum class Turn {
    Served,  // the caller's packet came
    Quiet,   // a wait brought nothing, or the caller's time is up
    Called,  // the wake was raised: look at what changed
    Yield,   // the reading is someone else's now
    Idle,    // nothing to read: the reader thread waits for bytes without the reading side
    Failed,  // the stream failed: an I/O error
    Stopped, // the link stops
};

uint32_t msUntil(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return aWAKE_FOREVER;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : uint32_t(std::min<int64_t>(left, aWAKE_FOREVER - 1));
}

// The stream wait of a turn: until bytes come or it is called, no longer than ms; while
// a handshake is due or in progress, no longer than its quiet either.
uint32_t waitLimit(const aLinkRecord* link, uint32_t ms) {
    int status = link->status;
    bool handshake = link->syncRequest || status == LINK_SYNCING || status == LINK_IO_ERROR;
    return handshake ? std::min(ms, kSyncQuietMs) : ms;
}

// Waits for the stream to have bytes for this turn: no value when a read is worth trying
// (polled set when the stream cannot be waited on and must be polled), else how the
// turn ends.
std::optional<Turn> awaitBytes(aLinkRecord* link, Clock::time_point deadline,
                               aPacketFifoWaiter* caller, bool* polled) {
    aErr err = aStream_Await(link->stream, 0, link->wake);
    *polled = err == aErrMode;
    if (err == aErrTimeout) {
        // Nothing there: the reader thread lets waiting callers read before it
        // blocks, and a caller whose time is up goes.
        if (!caller && readerStandsAside(link)) return Turn::Yield;
        if (!caller && aStream_HasReady(link->stream)) return Turn::Idle;
        uint32_t ms = msUntil(deadline);
        if (ms == 0) return Turn::Quiet;
        err = aStream_Await(link->stream, waitLimit(link, ms), link->wake);
        if (err == aErrTimeout) {
            afterEmptyRead(link);
            return Turn::Quiet;
        }
    }
    if (err == aErrCancel) {
        aWake_Lower(link->wake);
        return Turn::Called;
    }
    if (err != aErrNone && !*polled) {
        setStatus(link, LINK_IO_ERROR); // a hang-up: never a reason to repeat a handshake
        return Turn::Failed;
    }
    return std::nullopt;
}

// A read that brought nothing: no value when the turn reads again, else how it ends.
std::optional<Turn> afterNothingRead(aLinkRecord* link, Clock::time_point deadline,
                                     aPacketFifoWaiter* caller, bool polled) {
    aErr err = aErrNotReady;
    if (polled) {
        err = aWake_Wait(link->wake, kPollPauseMs);
    } else if (++link->emptyReads > kFruitlessReadsBeforePause) {
        // The wait said "readable" and the get brought nothing, again and again:
        // a hang-up the transport cannot report. (libusb's get waits by itself.)
        aTime_MSSleep(kPollPauseMs);
    }
    afterEmptyRead(link);
    if (err == aErrCancel || aWake_IsRaised(link->wake)) {
        aWake_Lower(link->wake);
        return Turn::Called;
    }
    if (!caller && readerStandsAside(link)) return Turn::Yield;
    if (caller && msUntil(deadline) == 0) return Turn::Quiet;
    return std::nullopt;
}

// Takes what one read answered: no value when the turn goes on, else how it ends.
std::optional<Turn> takeByte(aLinkRecord* link, aErr err, uint8_t byte, aPacketFifoWaiter* caller) {
    if (err == aErrPacket) {
        startSync(link); // a frame that failed its check: out of step, not broken
    } else if (err != aErrNone) {
        setStatus(link, LINK_IO_ERROR);
        return Turn::Failed;
    } else if (link->status == LINK_SYNCING) {
        link->syncSeen = Clock::now();
        syncByte(link, byte);
    } else if (addByte(link, byte, !caller) && caller && !aPacketFifo_Waiting(caller)) {
        return Turn::Served;
    }
    return std::nullopt;
}

// One turn of the reading side, with readLock held, for the reader thread (caller null)
// or a caller's place among the input's waiters: bytes while they come, processed one at
// a time; a get is called only once the stream's wait said it is worth it, so a turn
// never blocks in a get beyond the transport's own, and a caller's turn never waits on
// the stream beyond its deadline.
Turn readTurn(aLinkRecord* link, Clock::time_point deadline, aPacketFifoWaiter* caller) {
    for (;;) {
        if (!link->running) return Turn::Stopped;
        if (link->syncRequest.exchange(false)) startSync(link);
        if (caller && !callersMayRead(link)) return Turn::Yield;
        bool polled = false;
        if (auto end = awaitBytes(link, deadline, caller, &polled)) return *end;
        uint8_t byte = 0;
        aErr err = aStream_Read(link->stream, &byte, 1);
        if (err == aErrNotReady) {
            if (auto end = afterNothingRead(link, deadline, caller, polled)) return *end;
            continue;
        }
        link->emptyReads = 0;
        if (auto end = takeByte(link, err, byte, caller)) return *end;
        // A peer that never stops sending must not hold a caller past its deadline.
        if (caller && msUntil(deadline) == 0) return Turn::Quiet;
    }
}

// Sleeps up to ms, or until the reader thread is called; with ms 0 until it is called.
void parkReader(aLinkRecord* link, uint64_t calls, uint32_t ms) {
    std::unique_lock<std::mutex> lock(link->parkLock);
    auto called = [&] { return !link->running || link->readerCalls != calls; };
    if (ms)
        link->parked.wait_for(lock, std::chrono::milliseconds(ms), called);
    else
        link->parked.wait(lock, called);
}

uint64_t readerCalls(aLinkRecord* link) {
    std::lock_guard<std::mutex> lock(link->parkLock);
    return link->readerCalls;
}

// The reader thread's wait without the reading side. In its set the stream is muted while
// callers wait (aside), so their replies do not wake it, and watched otherwise; a stream
// without a descriptor now (a reconnect under way) is waited on by its own procedure.
aErr readerWait(aLinkRecord* link, uint32_t ms, bool aside) {
    int fd = link->muting ? aStream_Descriptor(link->stream) : -1;
    if (fd < 0) return aStream_AwaitReady(link->stream, ms, link->readerWake);
    if (aside) {
        aWaitSet_Mute(link->readerSet, fd);
    } else {
        aWaitSet_Unmute(link->readerSet, fd);
    }
    if (aStream_Descriptor(link->stream) != fd) {
        // Closed by a reconnect meanwhile, it joined the set too late to end the wait, and
        // its number may name another thread's file by now: out it goes, and look again.
        aWaitSet_Release(link->readerSet, fd);
        return aErrNone;
    }
    return aWaitSet_Wait(link->readerSet, ms);
}

// While callers read, the reader thread sleeps with the stream muted until it is called
// or the last caller unmutes it with bytes there.
void sleepAside(aLinkRecord* link, uint64_t calls) {
    link->readerIdle = true;
    if (link->running && readerCalls(link) == calls && readerStandsAside(link) &&
        readerWait(link, aWAKE_FOREVER, true) == aErrCancel)
        aWake_Lower(link->readerWake);
    link->readerIdle = false;
}

// The reader thread waits for bytes without the reading side, where the transport can
// (it found nothing buffered when it let go): a caller that begins to wait then takes the
// reading side at once instead of waiting for the reader thread to hand it over. Such a
// caller mutes the stream in the reader thread's set, or where it cannot, raises the wake,
// so the reader thread is not woken by its reply.
void awaitIdle(aLinkRecord* link, uint64_t calls) {
    link->readerIdle = true;
    // Looked at after the flag is up: a caller or a call that came before is seen here,
    // one that comes after sees the flag and raises the wake.
    if (link->running && readerCalls(link) == calls && !readerStandsAside(link)) {
        uint32_t ms = waitLimit(link, aWAKE_FOREVER);
        aErr err = readerWait(link, ms, false);
        if (err == aErrCancel) aWake_Lower(link->readerWake);
        if (err == aErrTimeout) {
            std::lock_guard<std::mutex> reading(link->readLock);
            afterEmptyRead(link);
        }
    }
    link->readerIdle = false;
}

void readerThread(void* arg) {
    aLinkRecord* link = static_cast<aLinkRecord*>(arg);
    link->heartbeatState = 0;
    {
        std::lock_guard<std::mutex> reading(link->readLock);
        link->syncState = kSyncStateDone;
        link->emptyReads = 0;
    }
    link->readerReady = true;
    setStatus(link, LINK_RUNNING);
    while (link->running) {
        // Calls counted from before the look, so one that comes meanwhile is not missed.
        uint64_t calls = readerCalls(link);
        if (readerStandsAside(link)) {
            // The first waiting caller takes the reading side; the one that leaves last
            // calls the reader back.
            aPacketFifo_WakeFirst(link->input);
            if (link->muting)
                sleepAside(link, calls);
            else
                parkReader(link, calls, 0);
            continue;
        }
        std::unique_lock<std::mutex> reading(link->readLock);
        link->holder = kHolderReader;
        Turn turn = readTurn(link, Clock::time_point::max(), nullptr);
        link->holder = kHolderNone;
        reading.unlock();
        // A dead stream is tried again after a pause, so it does not spin the thread.
        if (turn == Turn::Failed) parkReader(link, readerCalls(link), kIoErrorPauseMs);
        if (turn == Turn::Idle) awaitIdle(link, calls);
    }
}

// Hands the reading side on after a caller let go of it: to the first caller still
// waiting when callers may read, else back to the reader thread. One that sleeps with the
// stream muted is given it back by unmuting the stream, which wakes it only when the
// kernel holds bytes; bytes the stream holds itself, or a stream this caller cannot look
// at now, take a call.
void passOn(aLinkRecord* link) {
    if (callersMayRead(link) && aPacketFifo_WakeFirst(link->input)) return;
    if (!link->muting) return callReader(link);
    std::unique_lock<std::mutex> reading(link->readLock, std::try_to_lock);
    if (!reading.owns_lock() || !link->running) return callReader(link);
    int fd = aStream_Descriptor(link->stream);
    bool left = fd < 0 || aStream_Await(link->stream, 0, nullptr) != aErrTimeout;
    aWaitSet_Unmute(link->readerSet, fd);
    // Looked at while the reading side is still ours (a stop lets the stream go only after
    // it): as in readerWait, a number closed under us leaves the set before it can spin it.
    if (aStream_Descriptor(link->stream) != fd) {
        aWaitSet_Release(link->readerSet, fd);
        left = true;
    }
    reading.unlock();
    if (left) callReader(link);
}

// ---- Writer -----------------------------------------------------------------------------

aErr writeImages(aLinkRecord* link, const uint8_t* bytes, size_t length) {
    int before = link->muting ? aStream_Descriptor(link->stream) : -1;
    aErr err = aStream_Write(link->stream, bytes, length);
    if (err != aErrNone) trace("write failed", err, link->id);
    // A write that remade the connection (or gave it up) closed the descriptor the reader
    // thread may be waiting on, and a closed file leaves its set without an event.
    if (link->muting && aStream_Descriptor(link->stream) != before) callReader(link);
    return err;
}

// Sends p, and in pooled mode whatever else is queued, in one write; only p is logged.
aErr sendPacket(aLinkRecord* link, aPacket* p, bool pool) {
    uint8_t buffer[kPoolSize];
    size_t length = 0;
    if (aPacket_GetBytes(p, buffer, sizeof buffer, &length) != aErrNone) return aErrPacket;
    aLinkRecord_Log(link, aPACKETLOG_OUT, buffer, length);
    while (pool && length <= kPoolFill) {
        aPacket* more = aPacketFifo_Get(link->output);
        if (!more) break;
        size_t added = 0;
        aPacket_GetBytes(more, buffer + length, sizeof buffer - length, &added);
        length += added;
        aPacket_Destroy(&more);
    }
    return writeImages(link, buffer, length);
}

void writerThread(void* arg) {
    aLinkRecord* link = static_cast<aLinkRecord*>(arg);
    link->writerReady = true;
    while (link->running) {
        if (!aPacketFifo_AwaitNotEmpty(link->output, kWriterSliceMs)) continue;
        // The lock before the dequeue: a caller that finds the queue empty and the lock
        // free knows every packet queued before its own is on the wire.
        std::lock_guard<std::mutex> writing(link->writeLock);
        aPacket* p = aPacketFifo_Get(link->output);
        if (!p) continue;
        if (sendPacket(link, p, link->pooled) == aErrNone) link->directBlocked = false;
        aPacket_Destroy(&p);
    }
    // What was queued before the stop, the force route off among it, still goes out.
    std::lock_guard<std::mutex> writing(link->writeLock);
    auto limit = Clock::now() + kFinalDrainLimit;
    bool sending = true;
    while (aPacket* p = aPacketFifo_Get(link->output)) {
        if (sending) sending = sendPacket(link, p, false) == aErrNone && Clock::now() < limit;
        aPacket_Destroy(&p);
    }
}

bool awaitStartup(aLinkRecord* link) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kStartupWaitMs);
    while (Clock::now() < deadline) {
        if (link->readerReady && link->writerReady && link->status == LINK_RUNNING) return true;
        aTime_MSSleep(1);
    }
    return false;
}

aErr joinThreads(aLinkRecord* link) {
    aErr result = aErrNone;
    if (link->reader && aThread_Destroy(&link->reader) != 0) result = aErrUnknown;
    if (link->writer && aThread_Destroy(&link->writer) != 0) result = aErrUnknown;
    link->reader = link->writer = nullptr;
    return result;
}

} // namespace

// ---- Record -------------------------------------------------------------------------------

aLinkRecord::~aLinkRecord() {
    aPacket_Destroy(&receive);
    aPacketLog_Destroy(&log);
    aMutex_Destroy(&logLock);
    aMutex_Destroy(&userFilterLock);
    aWaitSet_Destroy(&readerSet);
    aWake_Destroy(&wake);
    aWake_Destroy(&readerWake);
}

aErr aLinkRecord_Init(aLinkRecord* link, uint32_t id, aStreamRef stream) {
    char name[64];
    link->id = id;
    link->running = false;
    link->status = stream ? LINK_STOPPED : LINK_NO_STREAM;
    link->input = aPacketFifo_Create();
    link->output = aPacketFifo_Create();
    if (!link->receive) link->receive = aPacket_Create();
    aPacket_Reset(link->receive);
    if (!link->wake) link->wake = aWake_Create();
    if (!link->readerWake) link->readerWake = aWake_Create();
    aWake_Lower(link->wake);
    aWake_Lower(link->readerWake);
    // None is no fault: the reader thread then stands aside when called, as before.
    if (!link->readerSet && link->readerWake) link->readerSet = aWaitSet_Create(link->readerWake);
    if (!link->logLock) {
        snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
        link->logLock = aMutex_Create(name);
    }
    if (!link->userFilterLock) {
        snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
        link->userFilterLock = aMutex_Create(name);
    }
    aMutex_Lock(link->logLock);
    link->hasLog = false;
    aPacketLog_Destroy(&link->log);
    link->logSize = 0;
    aMutex_Unlock(link->logLock);
    aMutex_Lock(link->userFilterLock);
    link->userFilter = nullptr;
    link->userRef = nullptr;
    aMutex_Unlock(link->userFilterLock);
    link->filtered = false;
    link->pooled = false;
    link->directBlocked = false;
    link->heartbeatState = 0;
    link->syncState = kSyncStateDone;
    link->syncRequest = false;
    link->syncAddress = 0;
    link->addressQueries = 0;
    link->reader = link->writer = nullptr;
    link->stream = stream;
    link->check = aLINK_CHECK;
    if (!link->input || !link->output || !link->receive) return aErrMemory;
    if (!link->logLock || !link->userFilterLock || !link->wake || !link->readerWake)
        return aErrResource;
    return aErrNone;
}

aStreamRef aLinkRecord_Release(aLinkRecord* link, bool keepStream) {
    aPacketFifoId in = link->input.exchange(0), out = link->output.exchange(0);
    if (in) aPacketFifo_Destroy(&in);
    if (out) aPacketFifo_Destroy(&out);
    aStreamRef stream = link->stream;
    link->stream = nullptr;
    if (!keepStream && stream) aStream_Destroy(&stream);
    return stream;
}

bool aLinkRecord_WriteNow(aLinkRecord* link, const aPacket* packet) {
    if (link->pooled || link->directBlocked || link->status != LINK_RUNNING) return false;
    // Never waits: a caller behind a slow write queues its packet instead.
    std::unique_lock<std::mutex> writing(link->writeLock, std::try_to_lock);
    if (!writing.owns_lock()) return false;
    // Under the lock: a stop clears running before it waits for the lock, so the stream
    // outlives this write.
    if (!link->running || link->status != LINK_RUNNING || aPacketFifo_GetLength(link->output) != 0)
        return false;
    uint8_t image[aPACKET_MAX_IMAGE];
    size_t length = 0;
    if (aPacket_GetBytes(packet, image, sizeof image, &length) != aErrNone) return false;
    aLinkRecord_Log(link, aPACKETLOG_OUT, image, length);
    if (writeImages(link, image, length) != aErrNone) link->directBlocked = true;
    return true;
}

aErr aLinkRecord_ForceRoute(aLinkRecord* link, bool on) {
    const uint8_t value = on ? 1 : 0;
    return queueBytes(link, cmdFORCEROUTE, 1, &value);
}

aErr aLinkRecord_Start(aLinkRecord* link) {
    if (link->running) return aErrNone;
    if (!link->stream) return aErrParam;
    link->muting = link->readerSet && aStream_Descriptor(link->stream) != -2;
    aWaitSet_Unmute(link->readerSet, -1);
    link->running = true;
    link->status = LINK_STARTING;
    link->heartbeatState = 0;
    link->readerReady = link->writerReady = false;
    link->reader = aThread_Create(readerThread, link);
    link->writer = link->reader ? aThread_Create(writerThread, link) : nullptr;
    if (!link->reader || !link->writer) {
        link->running = false;
        joinThreads(link);
        link->status = LINK_STOPPED;
        return aErrResource;
    }
    if (!awaitStartup(link)) return aErrIndexRange;
    return aLinkRecord_ForceRoute(link, true);
}

aErr aLinkRecord_Stop(aLinkRecord* link) {
    int status = link->status;
    if (status == LINK_STOPPED || status == LINK_STOPPING) return aErrNone;
    link->status = LINK_STOPPING;
    statusChanged(link);
    aErr result = aErrNone;
    if (link->reader && link->writer) {
        // Queued before running is cleared, so the writer's final drain sends it.
        result = aLinkRecord_ForceRoute(link, false);
        link->running = false;
        callReadingSide(link);
        aPacketFifo_WakeWaiters(link->output); // the writer, to its final drain
        if (joinThreads(link) != aErrNone) result = aErrUnknown;
    }
    link->running = false;
    aWake_Raise(link->wake); // a caller reading ends its turn
    // A caller's write or read that began before the stop ends before the stream may go.
    { std::lock_guard<std::mutex> barrier(link->writeLock); }
    { std::lock_guard<std::mutex> barrier(link->readLock); }
    // A stopped link's stream may be closed and its descriptor's number taken at once by
    // another thread's new file: the reader's set lets go of it now, while it is still ours.
    aWaitSet_Release(link->readerSet, aStream_Descriptor(link->stream));
    link->readerReady = link->writerReady = false;
    aPacket_Reset(link->receive);
    link->heartbeatState = 0;
    link->status = link->stream ? LINK_STOPPED : LINK_NO_STREAM;
    return result;
}

aErr aLinkRecord_Sync(aLinkRecord* link) {
    aErr result = aErrNotReady;
    // Only a reader can run the handshake.
    if (link->running) {
        link->syncRequest = true;
        setStatus(link, LINK_SYNCING);
        callReadingSide(link);
        auto deadline = Clock::now() + std::chrono::milliseconds(kSyncWaitMs);
        while (Clock::now() < deadline) {
            if (link->status == LINK_RUNNING) {
                result = aErrNone;
                break;
            }
            aTime_MSSleep(1);
        }
    }
    // Magic requests still queued are stale; the surplus replies arrive shortly after.
    aPacketFifo_DrainPackets(link->output, acceptAll, nullptr);
    link->addressQueries = 0; // any that were queued went with the rest
    aTime_MSSleep(kSyncSettleMs);
    aPacketFifo_DrainPackets(link->input, acceptAll, nullptr);
    return result;
}

bool aLinkRecord_StillConnected(const aLinkRecord* link) {
    int status = link->status;
    return link->running && (status == LINK_RUNNING || status == LINK_SYNCING);
}

void aLinkRecord_CallWaiters(aLinkRecord* link) {
    aPacketFifo_WakeWaiters(link->input);
    callReadingSide(link);
}

aPacket* aLinkRecord_Await(aLinkRecord* link, aPacketFilterProc filter, void* ref,
                           uint32_t timeoutMs, bool whileConnected, bool yieldable) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    aPacketFifoWaiter* place = nullptr;
    aPacket* p = aPacketFifo_Enter(link->input, filter, ref, &place);
    if (p || !place) return p;
    // The reader thread hands the reading side over at once, or stops watching the stream.
    if (link->holder == kHolderReader) aWake_Raise(link->wake);
    if (link->muting) {
        // Only while callers may read: otherwise the reader thread must hear the reply.
        // A caller without the reading side may not look at the stream, which a stop may
        // let go meanwhile: the set's own number stands for it.
        if (callersMayRead(link)) aWaitSet_Mute(link->readerSet, aWAITSET_WATCHED);
    } else if (link->readerIdle) {
        aWake_Raise(link->readerWake);
    }
    // Whether this caller held the reading side or was woken, maybe to take it, or muted
    // the stream: then it hands it on when it leaves.
    bool owes = link->muting;
    while (!p && aPacketFifo_Waiting(place)) {
        if (whileConnected && !aLinkRecord_StillConnected(link)) break;
        if (yieldable && link->yieldLocal) break;
        uint32_t left = msUntil(deadline);
        if (left == 0) break;
        Turn turn = Turn::Yield;
        if (callersMayRead(link)) {
            std::unique_lock<std::mutex> reading(link->readLock, std::try_to_lock);
            if (reading.owns_lock()) {
                owes = true;
                // Under the lock: a stop clears running before it waits for the lock, so
                // the stream outlives this turn.
                if (link->running) {
                    link->holder = kHolderCaller;
                    turn = readTurn(link, deadline, place);
                    link->holder = kHolderNone;
                }
                reading.unlock();
                if (turn == Turn::Served || turn == Turn::Quiet || turn == Turn::Called) continue;
                // Failed or no longer the callers': the reader thread reads, and retries
                // a failed stream after its pause; this caller sleeps until a change.
                passOn(link);
            }
        }
        p = aPacketFifo_Sleep(place, left);
        if (!p) owes = true;
    }
    aPacket* late = aPacketFifo_Leave(&place);
    if (!p) p = late;
    if (owes) passOn(link);
    return p;
}

void aLinkRecord_SetUserFilter(aLinkRecord* link, aPacketFilterProc filter, void* ref) {
    aMutex_Lock(link->userFilterLock);
    link->userFilter = filter;
    link->userRef = filter ? ref : nullptr;
    aMutex_Unlock(link->userFilterLock);
    // Callers leave the reading to the reader thread, where filters run; the caller
    // reading now ends its turn.
    link->filtered = filter != nullptr;
    aWake_Raise(link->wake);
    statusChanged(link); // waiting callers may read again, or not
}

void aLinkRecord_SetTap(aLinkRecord* link, aPacketFilterProc tap, void* ref) {
    std::lock_guard<std::mutex> tapping(link->tapLock);
    link->tap = tap;
    link->tapRef = tap ? ref : nullptr;
    link->tapped = tap != nullptr;
}

void aLinkRecord_Log(aLinkRecord* link, uint8_t direction, const uint8_t* bytes, size_t length) {
    if (!link->hasLog) return;
    aMutex_Lock(link->logLock);
    if (link->log) aPacketLog_Put(link->log, direction, length, bytes);
    aMutex_Unlock(link->logLock);
}
