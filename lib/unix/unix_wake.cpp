// unix_wake - wake handles over an eventfd
#include "aWake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

// The flag says whether the wake is up; the eventfd lets a poll see it. The flag is set
// before the counter is written and cleared before the counter is read, so a counter may
// lag behind a cleared flag (one wait ends early and finds nothing) but never a raised
// one: a wait that saw the flag down sleeps only until the next raise writes the counter.
struct aWake {
    std::atomic<bool> raised{false};
    int fd = -1;
};

namespace {

int pollMs(uint32_t timeoutMs) {
    if (timeoutMs == aWAKE_FOREVER) return -1;
    return timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : int(timeoutMs);
}

} // namespace

aWakeRef aWake_Create() {
    aWake* w = new (std::nothrow) aWake;
    if (!w) return nullptr;
    w->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->fd < 0) {
        delete w;
        return nullptr;
    }
    return w;
}

void aWake_Destroy(aWakeRef* wake) {
    if (!wake || !*wake) return;
    close((*wake)->fd);
    delete *wake;
    *wake = nullptr;
}

void aWake_Raise(aWakeRef wake) {
    if (!wake || wake->raised.exchange(true)) return;
    const uint64_t one = 1;
    ssize_t n = write(wake->fd, &one, sizeof one);
    (void)n; // a full counter is raised already
}

bool aWake_Lower(aWakeRef wake) {
    if (!wake) return false;
    bool was = wake->raised.exchange(false);
    uint64_t count = 0;
    ssize_t n = read(wake->fd, &count, sizeof count);
    (void)n; // empty: the raise that set the flag has not written yet, or was read before
    return was;
}

bool aWake_IsRaised(aWakeRef wake) {
    return wake && wake->raised.load();
}

aErr aWake_WaitWith(aWakeRef wake, int fd, short events, uint32_t timeoutMs, short* revents) {
    if (aWake_IsRaised(wake)) return aErrCancel;
    struct pollfd p[2] = {{fd, events, 0}, {wake ? wake->fd : -1, POLLIN, 0}};
    int count = fd >= 0 ? 2 : 1;
    struct pollfd* first = fd >= 0 ? &p[0] : &p[1];
    int rc = poll(first, nfds_t(wake ? count : 1), pollMs(timeoutMs));
    if (rc < 0) return errno == EINTR ? aErrTimeout : aErrIO;
    if (fd >= 0 && p[0].revents) {
        if (revents) *revents = p[0].revents;
        return aErrNone;
    }
    if (wake && p[1].revents) return aErrCancel;
    return aErrTimeout;
}

aErr aWake_Wait(aWakeRef wake, uint32_t timeoutMs) {
    return aWake_WaitWith(wake, -1, 0, timeoutMs, nullptr);
}

int aWake_Descriptor(aWakeRef wake) {
    return wake ? wake->fd : -1;
}
