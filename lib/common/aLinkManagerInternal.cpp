// aLinkManagerInternal - one link's record, its reader and writer threads and handshake
#include "aLinkManagerInternal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "aLink.h"
#include "aTime.h"
#include "Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// The reading side blocks in the stream's wait this long at most, so it notices a stop
// and, while syncing, repeats a handshake the module did not answer.
constexpr uint32_t kReaderSliceMs = 50;
// After the last caller waited for a reply, the reader thread stays aside this long: the
// next request of an exchange comes soon, and the reader would take its reply first.
// Bytes nobody waits for meanwhile (a heartbeat, a stream value) wait at most this long.
// Not longer: a module that closes the connection meanwhile would be noticed late, and
// one that restarts quickly (into its loader, say) then looks as if it never went, as the
// socket stream reconnects by itself.
constexpr auto kCallerGrace = std::chrono::milliseconds(20);
// A handshake that saw no byte for this long is repeated, whatever the transport: some
// block in their read instead of their wait, some are polled.
constexpr auto kSyncQuiet = std::chrono::milliseconds(kReaderSliceMs);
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

// Sleeps ms in short slices and gives up early once the link is told to stop.
void pauseWhileRunning(aLinkRecord* link, uint32_t ms) {
    for (uint32_t slept = 0; slept < ms && link->running; slept += 10)
        aTime_MSSleep(10);
}

// Waiters for replies ask aLinkRecord_StillConnected again.
void wakeWaiters(aLinkRecord* link) {
    aPacketFifo_WakeWaiters(link->input);
}

// Moves the status unless a stop has claimed the link; the reader never undoes a stop.
void setStatus(aLinkRecord* link, int to) {
    int now = link->status;
    while (now != LINK_STOPPING && now != LINK_STOPPED &&
           !link->status.compare_exchange_weak(now, to)) {
    }
    if (to != LINK_RUNNING && to != LINK_SYNCING) wakeWaiters(link);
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

aErr handlePacket(aLinkRecord* link) {
    aPacket* p = link->receive;
    uint8_t image[aPACKET_MAX_IMAGE];
    size_t length = 0;
    if (link->hasLog && aPacket_GetBytes(p, image, sizeof image, &length) == aErrNone)
        aLinkRecord_Log(link, aPACKETLOG_IN, image, length);
    bool consumed = false;
    aMutex_Lock(link->userFilterLock);
    if (link->userFilter) consumed = link->userFilter(p, link->userRef);
    aMutex_Unlock(link->userFilterLock);
    aErr err = aErrNone;
    if (!consumed && !answerHeartbeat(link, p) && !surplusSyncAnswer(link, p))
        err = aPacketFifo_Put(link->input, p);
    aPacket_Reset(p);
    return err;
}

// True when a packet was completed and delivered.
bool addByte(aLinkRecord* link, uint8_t byte) {
    aErr err = aPacket_AddByte(link->receive, byte);
    // A zero or odd address, or a bad length, means we are out of step with the module.
    if (err != aErrNone || (link->receive->address & 1)) {
        startSync(link);
        return false;
    }
    if (!aPacket_IsComplete(link->receive)) return false;
    if (handlePacket(link) != aErrNone) setStatus(link, LINK_PACKET_ERROR);
    return true;
}

// The reader thread pauses after a failed read so a dead stream does not spin it; a
// caller goes back to its wait instead, which the error ends.
void ioError(aLinkRecord* link, bool readerThread) {
    setStatus(link, LINK_IO_ERROR);
    if (readerThread) pauseWhileRunning(link, kIoErrorPauseMs);
}

// Waits for bytes after a read found none; false when the stream failed (a hang-up),
// which is an I/O error and never a reason to repeat a handshake.
bool awaitBytes(aLinkRecord* link, uint32_t ms, bool readerThread) {
    aErr err = aStream_WaitReadable(link->stream, ms);
    if (err == aErrNone) {
        if (++link->emptyReads > kFruitlessReadsBeforePause) aTime_MSSleep(kPollPauseMs);
        return true;
    }
    link->emptyReads = 0;
    if (err == aErrTimeout) return true;
    if (err == aErrMode) {
        aTime_MSSleep(kPollPauseMs); // a polled stream
        return true;
    }
    ioError(link, readerThread);
    return false;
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

// One turn of the reading side, with readLock held: bytes until a packet is complete, or
// one wait of at most ms that brought none, or a failed read.
void readTurn(aLinkRecord* link, uint32_t ms, bool readerThread) {
    bool waited = false;
    while (link->running) {
        if (link->syncRequest.exchange(false)) startSync(link);
        uint8_t byte = 0;
        aErr err = aStream_Read(link->stream, &byte, 1);
        if (err == aErrNotReady) {
            // Silence is judged only after the wait: a reading side that was kept from
            // running finds what came meanwhile before it calls the module quiet.
            if (waited) return afterEmptyRead(link);
            waited = true;
            if (!awaitBytes(link, ms, readerThread)) return;
            continue;
        }
        link->emptyReads = 0;
        if (err == aErrPacket) {
            startSync(link); // a frame that failed its check: out of step, not broken
        } else if (err != aErrNone) {
            return ioError(link, readerThread);
        } else if (link->status == LINK_SYNCING) {
            link->syncSeen = Clock::now();
            syncByte(link, byte);
        } else if (addByte(link, byte)) {
            return;
        }
    }
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Lets go of the reading side; a caller that found it taken meanwhile tries again.
void releaseReading(aLinkRecord* link, std::unique_lock<std::mutex>& reading) {
    reading.unlock();
    if (link->readLockMissed.exchange(false)) wakeWaiters(link);
}

// While callers wait for replies, or did a moment ago, the reader thread stands aside:
// reading too, it would take their replies first and hand them over through another
// thread. It comes back once no caller waited for a while, and at once for a stop or a
// handshake. True when it stood aside.
bool standAsideForCallers(aLinkRecord* link) {
    auto since = std::chrono::nanoseconds(nowNs() - link->lastCallerWait);
    if (link->syncRequest || (link->callersWaiting == 0 && since >= kCallerGrace)) return false;
    // A caller that found the reading side taken sleeps until told. Whoever let go of it
    // told it, unless the caller said so only after that; this look, one per stand-aside,
    // bounds such a miss.
    if (link->readLockMissed.exchange(false)) wakeWaiters(link);
    std::unique_lock<std::mutex> lock(link->parkLock);
    link->parked.wait_for(lock, kCallerGrace, [&] { return !link->running || link->syncRequest; });
    return true;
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
        if (standAsideForCallers(link)) continue;
        std::unique_lock<std::mutex> reading(link->readLock);
        readTurn(link, kReaderSliceMs, true);
        releaseReading(link, reading);
    }
}

// Wakes the reader thread where it stands aside, for a stop or a handshake.
void callReader(aLinkRecord* link) {
    { std::lock_guard<std::mutex> lock(link->parkLock); }
    link->parked.notify_all();
}

// ---- Writer -----------------------------------------------------------------------------

aErr writeImages(aLinkRecord* link, const uint8_t* bytes, size_t length) {
    aErr err = aStream_Write(link->stream, bytes, length);
    if (err != aErrNone) trace("write failed", err, link->id);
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
    if (!link->logLock || !link->userFilterLock) return aErrResource;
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
    wakeWaiters(link);
    aErr result = aErrNone;
    if (link->reader && link->writer) {
        // Queued before running is cleared, so the writer's final drain sends it.
        result = aLinkRecord_ForceRoute(link, false);
        link->running = false;
        callReader(link);
        aPacketFifo_WakeWaiters(link->output); // the writer, to its final drain
        if (joinThreads(link) != aErrNone) result = aErrUnknown;
    }
    link->running = false;
    // A caller's write or read that began before the stop ends before the stream may go.
    { std::lock_guard<std::mutex> barrier(link->writeLock); }
    { std::lock_guard<std::mutex> barrier(link->readLock); }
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
        setStatus(link, LINK_SYNCING);
        link->syncRequest = true;
        callReader(link);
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

bool aLinkRecord_ReadForCaller(void* ref, uint32_t ms) {
    auto* link = static_cast<aLinkRecord*>(ref);
    std::unique_lock<std::mutex> reading(link->readLock, std::try_to_lock);
    if (!reading.owns_lock()) {
        link->readLockMissed = true;
        return false;
    }
    // Checked under the lock: a stop clears running before it waits for the lock, so the
    // stream outlives this turn.
    if (!link->running) return false;
    readTurn(link, std::min(ms, kReaderSliceMs), false);
    releaseReading(link, reading);
    return true;
}

void aLinkRecord_CallerWaits(aLinkRecord* link, bool begins) {
    link->lastCallerWait = nowNs();
    link->callersWaiting += begins ? 1 : -1;
}

bool aLinkRecord_StillConnected(void* ref) {
    auto* link = static_cast<aLinkRecord*>(ref);
    int status = link->status;
    return link->running && (status == LINK_RUNNING || status == LINK_SYNCING);
}

void aLinkRecord_Log(aLinkRecord* link, uint8_t direction, const uint8_t* bytes, size_t length) {
    if (!link->hasLog) return;
    aMutex_Lock(link->logLock);
    if (link->log) aPacketLog_Put(link->log, direction, length, bytes);
    aMutex_Unlock(link->logLock);
}
