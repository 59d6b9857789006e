// unix_waitset - a wake and a mutable descriptor in one epoll set
#include "aWaitSet.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>

struct aWaitSet {
    int epoll = -1;
    aWakeRef wake = nullptr;
    std::mutex lock; // guards the two below and changes to the set
    int fd = -1;
    bool muted = false;
};

namespace {

// With the lock held: the watched descriptor joins the set unless muted. The set holds a
// descriptor's file, not its number: a number already there (EEXIST) is that file, and
// one whose old file was closed (which left the set by itself) is added afresh.
void add(aWaitSet* s) {
    if (s->fd < 0 || s->muted) return;
    epoll_event e = {};
    e.events = EPOLLIN;
    e.data.fd = s->fd;
    epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->fd, &e);
}

// With the lock held: the watched descriptor leaves the set, if it is still the stream's
// (current). A stream closes a descriptor only to replace it or when it goes, and a closed
// file leaves the set by itself; its number, though, may already name another thread's new
// file, so a number that is no longer the stream's is forgotten, never touched.
void remove(aWaitSet* s, int current) {
    if (s->fd >= 0 && !s->muted && s->fd == current)
        epoll_ctl(s->epoll, EPOLL_CTL_DEL, s->fd, nullptr);
    s->fd = -1;
}

} // namespace

aWaitSetRef aWaitSet_Create(aWakeRef wake) {
    if (!wake) return nullptr;
    aWaitSet* s = new (std::nothrow) aWaitSet;
    if (!s) return nullptr;
    s->wake = wake;
    s->epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event e = {};
    e.events = EPOLLIN;
    e.data.fd = aWake_Descriptor(wake);
    if (s->epoll < 0 || epoll_ctl(s->epoll, EPOLL_CTL_ADD, e.data.fd, &e) != 0) {
        if (s->epoll >= 0) close(s->epoll);
        delete s;
        return nullptr;
    }
    return s;
}

void aWaitSet_Destroy(aWaitSetRef* set) {
    if (!set || !*set) return;
    close((*set)->epoll);
    delete *set;
    *set = nullptr;
}

void aWaitSet_Watch(aWaitSetRef s, int fd) {
    if (!s) return;
    std::lock_guard<std::mutex> g(s->lock);
    if (fd != s->fd) remove(s, fd);
    s->fd = fd;
    // Every time: the number may be the same while its file is new.
    add(s);
}

void aWaitSet_Mute(aWaitSetRef s, int current) {
    if (!s) return;
    std::lock_guard<std::mutex> g(s->lock);
    if (s->muted) return;
    if (current == aWAITSET_WATCHED) current = s->fd;
    remove(s, current);
    s->fd = current;
    s->muted = true;
}

void aWaitSet_Unmute(aWaitSetRef s, int fd) {
    if (!s) return;
    std::lock_guard<std::mutex> g(s->lock);
    if (fd != s->fd) remove(s, fd);
    s->muted = false;
    s->fd = fd;
    add(s);
}

void aWaitSet_Release(aWaitSetRef s, int current) {
    if (!s) return;
    std::lock_guard<std::mutex> g(s->lock);
    remove(s, current);
}

aErr aWaitSet_Wait(aWaitSetRef s, uint32_t timeoutMs) {
    if (!s) return aErrIO;
    if (aWake_IsRaised(s->wake)) return aErrCancel;
    int ms = timeoutMs == aWAKE_FOREVER ? -1 : timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : int(timeoutMs);
    epoll_event events[2];
    int n = epoll_wait(s->epoll, events, 2, ms);
    if (n < 0) return errno == EINTR ? aErrTimeout : aErrIO;
    int wakeFd = aWake_Descriptor(s->wake);
    bool ready = false, woken = false;
    for (int i = 0; i < n; i++)
        (events[i].data.fd == wakeFd ? woken : ready) = true;
    if (ready) return aErrNone;
    return woken ? aErrCancel : aErrTimeout;
}
