// aLinkTurn - turns at a served link's module: its link server's worker and the process's
// own callers
#include "aLinkTurn.h"

#include <algorithm>
#include <chrono>

#include "aProtocol.h"
#include "aUEI.h"

namespace {

using Clock = std::chrono::steady_clock;

// The link whose turn this thread holds as its server's worker.
thread_local const aLinkRecord* tServing = nullptr;

// An inner packet of a set-bytes or reply run: only the run's last one ends an exchange.
bool innerOfRun(const aPacket* p) {
    return aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}

// Under gateLock: whether a local request is still owed its reply; a lease that ended
// forgets it.
bool owed(aLinkRecord* link) {
    bool held = link->localPending > 0 || link->localRun;
    if (held && Clock::now() >= link->leaseEnd) {
        link->localPending = 0;
        link->localRun = false;
        held = false;
    }
    return held;
}

bool anything(const aPacket*, void*) {
    return true;
}

// Under gateLock: local waits owed nothing step aside while the worker waits.
void settleYield(aLinkRecord* link) {
    bool yield = link->serverWaiting && !owed(link);
    if (yield && !link->yieldLocal) link->yields++;
    if (!link->yieldLocal.exchange(yield) && yield) aLinkRecord_CallWaiters(link);
}

// Under gateLock: a local call must wait before it begins. While the side is owed a
// reply or amid a run, its calls go on: they finish the exchange the worker waits for.
bool localHeld(aLinkRecord* link) {
    if (!link->served) return false;
    return link->serverIn || (link->serverWaiting && !owed(link));
}

} // namespace

void aLinkTurn_Serve(aLinkRecord* link, bool on) {
    {
        std::lock_guard<std::mutex> lock(link->gateLock);
        link->served = on;
        link->localPending = 0;
        link->localRun = false;
        link->yieldLocal = false;
    }
    link->gateChanged.notify_all();
}

aErr aLinkTurn_BeginServer(aLinkRecord* link, uint32_t waitMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock<std::mutex> lock(link->gateLock);
    // After a turn of its own the worker lets a local call that waits begin first: with
    // clients queued it would otherwise take turn after turn and the process would wait
    // out its time.
    while (link->serverLast && link->localWaiting > 0)
        if (link->gateChanged.wait_until(lock, deadline) == std::cv_status::timeout &&
            link->serverLast && link->localWaiting > 0)
            return aErrTimeout;
    link->serverWaiting = true;
    for (;;) {
        settleYield(link);
        if (link->localCalls == 0 && !owed(link)) break;
        if (Clock::now() >= deadline) {
            // Between the worker's slices local requests may begin again.
            link->serverWaiting = false;
            link->yieldLocal = false;
            lock.unlock();
            link->gateChanged.notify_all();
            return aErrTimeout;
        }
        auto until = link->localCalls == 0 ? std::min(deadline, link->leaseEnd) : deadline;
        link->gateChanged.wait_until(lock, until);
    }
    link->serverWaiting = false;
    link->yieldLocal = false;
    link->serverIn = true;
    tServing = link;
    return aErrNone;
}

void aLinkTurn_EndServer(aLinkRecord* link) {
    {
        std::lock_guard<std::mutex> lock(link->gateLock);
        link->serverIn = false;
        link->serverLast = true;
    }
    tServing = nullptr;
    link->gateChanged.notify_all();
}

aLinkLocalCall::aLinkLocalCall(aLinkRecord* l, uint32_t timeoutMs) : link(l) {
    if (tServing == link) {
        entered = true;
        return;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(link->gateLock);
    if (localHeld(link)) {
        link->localWaiting++;
        while (localHeld(link) &&
               link->gateChanged.wait_until(lock, deadline) != std::cv_status::timeout) {
        }
        link->localWaiting--;
        if (localHeld(link)) {
            // A worker that lets this call go first must not wait for it any longer.
            lock.unlock();
            link->gateChanged.notify_all();
            return;
        }
    }
    link->localCalls++;
    bool wasLast = link->serverLast;
    link->serverLast = false;
    yieldsAtStart = link->yields;
    entered = counted = true;
    lock.unlock();
    if (wasLast) link->gateChanged.notify_all();
}

aLinkLocalCall::~aLinkLocalCall() {
    if (!counted) return;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(link->gateLock);
        last = --link->localCalls == 0 && link->serverWaiting;
    }
    if (last) link->gateChanged.notify_all();
}

void aLinkLocalCall::requesting(const aPacket* packet) {
    if (!counted || packet->address == cmdFORCEROUTE) return;
    std::lock_guard<std::mutex> lock(link->gateLock);
    if (!link->served) return;
    // A new exchange: whatever came since answers none of this side's requests, and may
    // be the late reply to the worker's, which must not pass for this one's.
    if (!owed(link)) aPacketFifo_DrainPackets(link->input, anything, nullptr);
    // A set-bytes run reaches the module whole: another's packets between its chunks
    // would be refused out of sequence.
    link->localRun = innerOfRun(packet);
    if (!link->localRun) link->localPending++;
    link->leaseEnd = Clock::now() + std::chrono::milliseconds(kLinkTurnLeaseMs);
    // A worker that began waiting while this call was under way asked local waits to step
    // aside, as nothing was owed then: the wait for this reply must not take that for its
    // own, give up at once and leave the reply to be drained by the worker.
    settleYield(link);
}

void aLinkLocalCall::gaveUp() {
    if (!counted) return;
    {
        std::lock_guard<std::mutex> lock(link->gateLock);
        if (link->localPending == 0 && !link->localRun) return;
        link->localPending = 0;
        link->localRun = false;
        settleYield(link);
    }
    link->gateChanged.notify_all();
}

void aLinkLocalCall::answered(const aPacket* packet) {
    if (!counted || innerOfRun(packet)) return;
    {
        std::lock_guard<std::mutex> lock(link->gateLock);
        if (link->localPending == 0) return;
        link->localPending--;
        settleYield(link);
    }
    link->gateChanged.notify_all();
}
