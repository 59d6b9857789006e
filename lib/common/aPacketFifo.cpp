// aPacketFifo - thread-safe packet queues named by numeric ids
#include "aPacketFifo.h"
#include "aMisuse.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "aHandles.h"

namespace {

using PacketPtr = aPacketPtr;

using Clock = std::chrono::steady_clock;

// A caller waiting for a packet its filter accepts. A put offers its packet to the
// waiters before it queues it, and hands it to the first that accepts: the waiter
// neither rescans the queue nor competes with the others for the packet. Each has its
// own wake, so a put wakes the one it serves and nobody else. Shared between the list
// and the waiting caller, so a put can signal it after letting go of the FIFO's lock (a
// waiter woken under the lock would only block on it) even when the waiter has returned.
struct Waiter {
    aPacketFilterProc filter = nullptr;
    void* ref = nullptr;
    aPacket* packet = nullptr; // the put's copy, once handed over
    bool listed = true;        // among the FIFO's waiters
    bool woken = false;        // woken since its last sleep
    std::condition_variable wake;
};

using WaiterPtr = std::shared_ptr<Waiter>;

class packetFifo {
  public:
    std::mutex mutex;
    std::condition_variable cv;  // a put, for Await and AwaitNotEmpty
    std::deque<PacketPtr> queue; // oldest first
    std::atomic<bool> open{true};
    std::deque<WaiterPtr> waiters;  // in the order they began to wait
    std::atomic<size_t> waiting{0}; // waiters.size(), readable without the lock
    uint64_t wakes = 0;             // calls of wakeWaiters, so AwaitNotEmpty can tell

    // Hands the element's packet out (the copy the put made) and erases the element.
    aPacket* steal(std::deque<PacketPtr>::iterator it) {
        aPacket* packet = it->release();
        queue.erase(it);
        return packet;
    }
    aPacket* stealFirst(aPacketFilterProc filter, void* ref) {
        for (auto it = queue.begin(); it != queue.end(); ++it)
            if (filter(it->get(), ref)) return steal(it);
        return nullptr;
    }
    void unlist(std::deque<WaiterPtr>::iterator it) {
        (*it)->listed = false;
        waiters.erase(it);
        waiting = waiters.size();
    }
    void removeWaiter(const Waiter* w) {
        for (auto it = waiters.begin(); it != waiters.end(); ++it)
            if (it->get() == w) return unlist(it);
    }
    // Hands packet to the first waiter that accepts it and answers that waiter; null
    // when none does.
    WaiterPtr handOver(PacketPtr& packet) {
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (!(*it)->filter(packet.get(), (*it)->ref)) continue;
            WaiterPtr w = *it;
            w->packet = packet.release();
            unlist(it);
            return w;
        }
        return nullptr;
    }
    // Marks every waiter woken; the caller signals them after letting go of the lock.
    std::vector<WaiterPtr> wakeWaiters() {
        wakes++;
        for (const WaiterPtr& w : waiters)
            w->woken = true;
        return {waiters.begin(), waiters.end()};
    }
};

using FifoPtr = std::shared_ptr<packetFifo>;

// Every call looks its FIFO up; only create and destroy change the registry.
std::shared_mutex gpPacketFifoDictionaryMutex;
std::map<aPacketFifoId, FifoPtr> gpPacketFifoDictionary;
std::atomic<aPacketFifoId> gpSequentialId{1};

// A reference of our own, so a FIFO destroyed meanwhile stays valid until we return.
FifoPtr lookup(aPacketFifoId id) {
    std::shared_lock<std::shared_mutex> lock(gpPacketFifoDictionaryMutex);
    auto it = gpPacketFifoDictionary.find(id);
    return it == gpPacketFifoDictionary.end() ? nullptr : it->second;
}

Clock::time_point deadlineAfter(uint32_t timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

void signal(const std::vector<WaiterPtr>& woken) {
    for (const WaiterPtr& w : woken)
        w->wake.notify_one();
}

} // namespace

aPacketFifoId aPacketFifo_Create() {
    try {
        aPacketFifoId id = gpSequentialId++;
        if (id == 0) id = gpSequentialId++;
        auto fifo = std::make_shared<packetFifo>();
        std::lock_guard<std::shared_mutex> lock(gpPacketFifoDictionaryMutex);
        gpPacketFifoDictionary.emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(aPacketFifoId* id) {
    if (aMISUSE(!id)) return aErrParam;
    try {
        FifoPtr fifo;
        {
            std::lock_guard<std::shared_mutex> lock(gpPacketFifoDictionaryMutex);
            auto it = gpPacketFifoDictionary.find(*id);
            if (it == gpPacketFifoDictionary.end()) return aErrNotFound;
            fifo = std::move(it->second);
            gpPacketFifoDictionary.erase(it);
        }
        std::vector<WaiterPtr> woken;
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            fifo->queue.clear();
            fifo->open = false;
            woken = fifo->wakeWaiters(); // every kind of waiter, to find the FIFO closed
        }
        signal(woken);
        fifo->cv.notify_all();
        *id = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

size_t aPacketFifo_GetLength(aPacketFifoId id) {
    FifoPtr fifo = lookup(id);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    return fifo->queue.size();
}

aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet) {
    if (aMISUSE(!packet || packet->check != aPACKET_CHECK)) return aErrParam;
    FifoPtr fifo = lookup(id); // gone when another thread destroyed it: not misuse
    if (!fifo) return aErrParam;
    PacketPtr copy(aPacket_Copy(packet));
    if (!copy) return aErrParam;
    {
        std::unique_lock<std::mutex> lock(fifo->mutex);
        if (WaiterPtr served = fifo->handOver(copy)) {
            lock.unlock();
            served->wake.notify_one();
            return aErrNone;
        }
        try {
            fifo->queue.push_back(std::move(copy));
        } catch (...) {
            return aErrResource;
        }
        if (fifo->queue.size() > aPACKETFIFO_CAPACITY) {
            // Nobody reads this FIFO: drop it whole rather than grow without bound.
            fifo->queue.clear();
            return aErrNone;
        }
    }
    fifo->cv.notify_all();
    return aErrNone;
}

aPacket* aPacketFifo_Get(aPacketFifoId id) {
    FifoPtr fifo = lookup(id);
    if (!fifo) return nullptr;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    if (fifo->queue.empty()) return nullptr;
    return fifo->steal(fifo->queue.begin());
}

aPacket* aPacketFifo_Await(aPacketFifoId id, uint32_t timeoutMs) {
    FifoPtr fifo = lookup(id);
    if (!fifo) return nullptr;
    auto deadline = deadlineAfter(timeoutMs);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    bool ready =
        fifo->cv.wait_until(lock, deadline, [&] { return !fifo->queue.empty() || !fifo->open; });
    if (!ready || fifo->queue.empty()) return nullptr;
    return fifo->steal(fifo->queue.begin());
}

bool aPacketFifo_AwaitNotEmpty(aPacketFifoId id, uint32_t timeoutMs) {
    FifoPtr fifo = lookup(id);
    if (!fifo) return false;
    auto deadline = deadlineAfter(timeoutMs);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    uint64_t wakes = fifo->wakes;
    fifo->cv.wait_until(lock, deadline, [&] {
        return !fifo->queue.empty() || !fifo->open || fifo->wakes != wakes;
    });
    return !fifo->queue.empty();
}

aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFilterProc filter, void* ref) {
    FifoPtr fifo = lookup(id);
    if (!fifo || !filter) return nullptr;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    for (auto it = fifo->queue.begin(); it != fifo->queue.end(); ++it)
        if (filter(it->get(), ref)) return fifo->steal(it);
    return nullptr;
}

struct aPacketFifoWaiter {
    FifoPtr fifo;
    WaiterPtr self;
};

aPacket* aPacketFifo_Enter(aPacketFifoId id, aPacketFilterProc filter, void* ref,
                           aPacketFifoWaiter** waiter) {
    if (!waiter) return nullptr;
    *waiter = nullptr;
    FifoPtr fifo = lookup(id);
    if (!fifo || !filter) return nullptr;
    try {
        auto place = std::make_unique<aPacketFifoWaiter>();
        place->self = std::make_shared<Waiter>();
        place->self->filter = filter;
        place->self->ref = ref;
        std::lock_guard<std::mutex> lock(fifo->mutex);
        if (aPacket* p = fifo->stealFirst(filter, ref)) return p;
        if (!fifo->open) return nullptr;
        // Every later packet is offered to filter by its put, once, so a wake-up never
        // rescans the queue.
        fifo->waiters.push_back(place->self);
        fifo->waiting = fifo->waiters.size();
        place->fifo = std::move(fifo);
        *waiter = place.release();
    } catch (...) {
        return nullptr;
    }
    return nullptr;
}

aPacket* aPacketFifo_Taken(aPacketFifoWaiter* waiter) {
    if (!waiter) return nullptr;
    std::lock_guard<std::mutex> lock(waiter->fifo->mutex);
    aPacket* p = waiter->self->packet;
    waiter->self->packet = nullptr;
    return p;
}

bool aPacketFifo_Waiting(aPacketFifoWaiter* waiter) {
    if (!waiter) return false;
    std::lock_guard<std::mutex> lock(waiter->fifo->mutex);
    return waiter->self->listed && waiter->fifo->open;
}

aPacket* aPacketFifo_Sleep(aPacketFifoWaiter* waiter, uint32_t timeoutMs) {
    if (!waiter) return nullptr;
    packetFifo& fifo = *waiter->fifo;
    Waiter& self = *waiter->self;
    std::unique_lock<std::mutex> lock(fifo.mutex);
    self.wake.wait_until(lock, deadlineAfter(timeoutMs),
                         [&] { return self.packet || self.woken || !fifo.open; });
    self.woken = false;
    aPacket* p = self.packet;
    self.packet = nullptr;
    return p;
}

aPacket* aPacketFifo_Leave(aPacketFifoWaiter** waiter) {
    if (!waiter || !*waiter) return nullptr;
    std::unique_ptr<aPacketFifoWaiter> place(*waiter);
    *waiter = nullptr;
    std::lock_guard<std::mutex> lock(place->fifo->mutex);
    if (place->self->listed) place->fifo->removeWaiter(place->self.get());
    aPacket* p = place->self->packet;
    place->self->packet = nullptr;
    return p;
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFilterProc filter, void* ref,
                                uint32_t timeoutMs) {
    auto deadline = deadlineAfter(timeoutMs);
    aPacketFifoWaiter* place = nullptr;
    aPacket* p = aPacketFifo_Enter(id, filter, ref, &place);
    while (!p && place) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !aPacketFifo_Waiting(place)) break;
        p = aPacketFifo_Sleep(place, uint32_t(std::min<int64_t>(left.count(), UINT32_MAX)));
    }
    aPacket* late = aPacketFifo_Leave(&place);
    return p ? p : late;
}

bool aPacketFifo_WakeFirst(aPacketFifoId id) {
    FifoPtr fifo = lookup(id);
    if (!fifo) return false;
    WaiterPtr first;
    {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        if (fifo->waiters.empty()) return false;
        first = fifo->waiters.front();
        first->woken = true;
    }
    first->wake.notify_one();
    return true;
}

bool aPacketFifo_HasWaiters(aPacketFifoId id) {
    FifoPtr fifo = lookup(id);
    return fifo && fifo->waiting > 0;
}

void aPacketFifo_WakeWaiters(aPacketFifoId id) {
    FifoPtr fifo = lookup(id);
    if (!fifo) return;
    std::vector<WaiterPtr> woken;
    {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        woken = fifo->wakeWaiters();
    }
    signal(woken);
    fifo->cv.notify_all();
}

size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFilterProc filter, void* ref) {
    FifoPtr fifo = lookup(id);
    if (!fifo || !filter) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    size_t before = fifo->queue.size();
    std::erase_if(fifo->queue, [&](const PacketPtr& p) { return filter(p.get(), ref); });
    return before - fifo->queue.size();
}
