// aPacketFifo - thread-safe packet queues named by numeric ids
#include "aPacketFifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "aHandles.h"

namespace {

using PacketPtr = aPacketPtr;

using Clock = std::chrono::steady_clock;

// A caller blocked in AwaitFirst. A put offers its packet to the waiters before it queues
// it, and hands it to the first that accepts: the waiter neither rescans the queue nor
// competes with the others for the packet.
struct Waiter {
    aPacketFilterProc filter = nullptr;
    void* ref = nullptr;
    aPacket* packet = nullptr; // the put's copy, once handed over
    Waiter* next = nullptr;
};

class packetFifo {
  public:
    std::mutex mutex;
    std::condition_variable cv; // a put, for Await and AwaitNotEmpty
    // A hand-over or a wake, for the waiters of AwaitFirst. The FIFO's, not each waiter's:
    // a put signals it after letting go of the lock (a waiter woken under the lock would
    // only block on it), by when a waiter's own would be gone with its return.
    std::condition_variable handed;
    std::deque<PacketPtr> queue; // oldest first
    std::atomic<bool> open{true};
    Waiter* waiters = nullptr; // in the order they began to wait
    uint64_t wakes = 0;        // calls of wakeWaiters, so a waiter can tell it missed one

    // Hands the element's packet out (the copy the put made) and erases the element.
    aPacket* steal(std::deque<PacketPtr>::iterator it) {
        aPacket* packet = it->release();
        queue.erase(it);
        return packet;
    }
    void addWaiter(Waiter* w) {
        Waiter** end = &waiters;
        while (*end)
            end = &(*end)->next;
        *end = w;
    }
    void removeWaiter(Waiter* w) {
        for (Waiter** at = &waiters; *at; at = &(*at)->next)
            if (*at == w) {
                *at = w->next;
                return;
            }
    }
    // Hands packet to the first waiter that accepts it; false when none does.
    bool handOver(PacketPtr& packet) {
        for (Waiter** at = &waiters; *at; at = &(*at)->next) {
            Waiter* w = *at;
            if (!w->filter(packet.get(), w->ref)) continue;
            *at = w->next;
            w->packet = packet.release();
            return true;
        }
        return false;
    }
    void wakeWaiters() {
        wakes++;
        handed.notify_all();
        cv.notify_all();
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
    if (!id) return aErrParam;
    try {
        FifoPtr fifo;
        {
            std::lock_guard<std::shared_mutex> lock(gpPacketFifoDictionaryMutex);
            auto it = gpPacketFifoDictionary.find(*id);
            if (it == gpPacketFifoDictionary.end()) return aErrNotFound;
            fifo = std::move(it->second);
            gpPacketFifoDictionary.erase(it);
        }
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            fifo->queue.clear();
            fifo->open = false;
            fifo->wakeWaiters(); // every kind of waiter, to find the FIFO closed
        }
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
    FifoPtr fifo = lookup(id);
    if (!fifo || !packet || packet->check != aPACKET_CHECK) return aErrParam;
    PacketPtr copy(aPacket_Copy(packet));
    if (!copy) return aErrParam;
    {
        std::unique_lock<std::mutex> lock(fifo->mutex);
        if (fifo->handOver(copy)) {
            lock.unlock();
            fifo->handed.notify_all();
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

aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFilterProc filter, void* ref,
                                uint32_t timeoutMs) {
    return aPacketFifo_AwaitFirstWhile(id, filter, ref, timeoutMs, nullptr);
}

aPacket* aPacketFifo_AwaitFirstWhile(aPacketFifoId id, aPacketFilterProc filter, void* ref,
                                     uint32_t timeoutMs, const aPacketFifoWaitHooks* hooks) {
    FifoPtr fifo = lookup(id);
    if (!fifo || !filter) return nullptr;
    auto deadline = deadlineAfter(timeoutMs);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    for (auto it = fifo->queue.begin(); it != fifo->queue.end(); ++it)
        if (filter(it->get(), ref)) return fifo->steal(it);
    auto wanted = [&] {
        return fifo->open && (!hooks || !hooks->stillWanted || hooks->stillWanted(hooks->ref));
    };
    // Every later packet is offered to filter by its put, once, so a wake-up never
    // rescans the queue.
    Waiter self;
    self.filter = filter;
    self.ref = ref;
    fifo->addWaiter(&self);
    while (!self.packet && wanted()) {
        auto now = Clock::now();
        if (now >= deadline) break;
        uint64_t wakes = fifo->wakes;
        if (hooks && hooks->work) {
            // Rounded up: a wait of 0 ms would turn the last fraction into a spin.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            lock.unlock();
            bool worked = hooks->work(hooks->ref, uint32_t(std::min<int64_t>(left, UINT32_MAX)));
            lock.lock();
            if (worked) continue;
        }
        fifo->handed.wait_until(lock, deadline,
                                [&] { return self.packet || fifo->wakes != wakes || !wanted(); });
    }
    if (!self.packet) fifo->removeWaiter(&self);
    return self.packet;
}

void aPacketFifo_WakeWaiters(aPacketFifoId id) {
    FifoPtr fifo = lookup(id);
    if (!fifo) return;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    fifo->wakeWaiters();
}

size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFilterProc filter, void* ref) {
    FifoPtr fifo = lookup(id);
    if (!fifo || !filter) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    size_t before = fifo->queue.size();
    std::erase_if(fifo->queue, [&](const PacketPtr& p) { return filter(p.get(), ref); });
    return before - fifo->queue.size();
}
