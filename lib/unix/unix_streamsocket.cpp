// unix_streamsocket - TCP client streams that reconnect by themselves
#include "aTransport.h"
#include "aMisuse.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <mutex>
#include <new>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "aTime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kSocketMarker = 0xDEAD;
// A dead peer must not hold a reconnect forever.
constexpr auto kConnectTimeout = std::chrono::milliseconds(3000);
// Sends that move nothing before a write gives up, and the pause between them.
constexpr int kWriteAttempts = 10;
constexpr int kWritePauseMs = 60;
constexpr size_t kReceiveBuffer = 256;
// Connections in a row closed before they carried a byte (a module that accepts and
// then closes: held by another program, or out of sessions) end the reconnecting, with
// a growing pause between them.
constexpr int kFruitlessConnections = 3;
constexpr auto kReconnectBackOff = std::chrono::milliseconds(100);
// After a connection is closed, before the next one is opened.
constexpr auto kReconnectPause = std::chrono::milliseconds(10);

struct SocketRecord {
    uint16_t check = kSocketMarker;
    uint16_t port = 0;       // host order
    sockaddr_in peer = {};   // address as the caller gave it, port in network order
    std::atomic<int> fd{-1}; // replaced by a reconnect on either side
    std::atomic<bool> connected{false};
    std::mutex reconnectLock; // one reconnect at a time
    // Connections in a row that closed without a byte; guarded by reconnectLock.
    int fruitless = 0;
    // A reconnect under way. The reading side never waits for one in a get: it begins it,
    // the stream's wait waits for it beside the wake, and the next get takes it further;
    // the writing side, which has nothing else to do, sees it through.
    std::atomic<bool> reconnecting{false};
    int pending = -1;            // the connection being made; guarded by reconnectLock
    Clock::time_point notBefore; // when it may be opened; guarded by reconnectLock
    Clock::time_point giveUpAt;  // when its connect times out; guarded by reconnectLock
    // A byte came over the current connection.
    std::atomic<bool> heard{false};
    // Bytes received but not yet handed out; the reading thread's alone.
    uint8_t rx[kReceiveBuffer];
    size_t rxLength = 0, rxPos = 0;
};

SocketRecord* record(void* ref) {
    SocketRecord* r = static_cast<SocketRecord*>(ref);
    return r && r->check == kSocketMarker ? r : nullptr;
}

bool connectionLost(int e) {
    return e == ECONNRESET || e == ENOTCONN || e == ETIMEDOUT || e == EPIPE;
}

aErr connectErrno(int e) {
    if (e == EAGAIN || e == ECONNRESET || e == ETIMEDOUT || e == ECONNREFUSED)
        return aErrConnection;
    return aErrIO;
}

// The outcome of a connect in progress on s, looked at without waiting: 0, EINPROGRESS
// (not yet, and timedOut not set), or the errno.
int connectOutcome(int s, bool timedOut) {
    struct pollfd p = {s, POLLOUT, 0};
    int rc = poll(&p, 1, 0);
    if (rc == 0) return timedOut ? ETIMEDOUT : EINPROGRESS;
    if (rc < 0) return errno == EINTR ? EINPROGRESS : errno;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    // A reset here means the peer accepted and dropped us before we looked (a refused
    // connect is ECONNREFUSED). Whether we looked first is chance, so it must not decide
    // the outcome: take the connection, and its first read finds it closed, as with a
    // peer that closes a moment later.
    if (err == ECONNRESET || err == EPIPE) return 0;
    return err;
}

aErr setOptions(int s) {
    int on = 1;
    struct timeval none = {0, 0};
    struct linger hard = {1, 0}; // a close resets the connection at once
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard) != 0)
        return aErrIO;
    return aErrNone;
}

// Its reading side is shut down before it is closed: a wait on it in another thread ends
// (a close alone would leave that wait on the old connection for good), and nothing is
// sent that the close's reset would not.
void closeSocket(SocketRecord* r) {
    r->connected = false;
    int old = r->fd.exchange(-1);
    if (old < 0) return;
    shutdown(old, SHUT_RD);
    close(old);
}

uint32_t msUntil(Clock::time_point t) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return left > 0 ? uint32_t(left) : 0;
}

// With reconnectLock held. Begins replacing the connection that failed under us (failedFd,
// or -1 for the first): aErrNotReady once under way, aErrNone when the other side has
// replaced it already (its connection is kept), or the error that ends the reconnecting.
aErr beginReconnect(SocketRecord* r, int failedFd) {
    if (r->reconnecting) return aErrNotReady;
    if (failedFd >= 0 && r->fd != failedFd && r->connected) return aErrNone;
    if (failedFd >= 0) {
        r->fruitless = r->heard ? 0 : r->fruitless + 1;
        if (r->fruitless >= kFruitlessConnections) {
            // Given up: the link sees a connection error until it is reset.
            closeSocket(r);
            return aErrConnection;
        }
    }
    auto pause =
        r->fruitless * kReconnectBackOff + (r->fd >= 0 ? kReconnectPause : Clock::duration(0));
    closeSocket(r);
    r->notBefore = Clock::now() + pause;
    r->reconnecting = true;
    return aErrNotReady;
}

// With reconnectLock held. Ends the reconnect under way with err (aErrNone: connected on s).
aErr endReconnect(SocketRecord* r, aErr err) {
    int s = r->pending;
    r->pending = -1;
    if (err == aErrNone) {
        r->heard = false;
        r->fd = s;
        r->connected = true;
    } else if (s >= 0) {
        close(s);
    }
    r->reconnecting = false;
    return err;
}

// With reconnectLock held. Takes the reconnect under way as far as it goes without
// waiting: aErrNone once connected, aErrNotReady while it is under way, or its error.
aErr advanceReconnect(SocketRecord* r) {
    if (!r->reconnecting) return r->connected ? aErrNone : aErrConnection;
    auto now = Clock::now();
    if (r->pending < 0) {
        if (now < r->notBefore) return aErrNotReady;
        r->pending = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (r->pending < 0) return endReconnect(r, aErrIO);
        r->giveUpAt = now + kConnectTimeout;
        if (connect(r->pending, reinterpret_cast<const sockaddr*>(&r->peer), sizeof r->peer) != 0 &&
            errno != EINPROGRESS)
            return endReconnect(r, connectErrno(errno));
    }
    int e = connectOutcome(r->pending, now >= r->giveUpAt);
    if (e == EINPROGRESS) return aErrNotReady;
    if (e != 0) return endReconnect(r, connectErrno(e));
    return endReconnect(r, setOptions(r->pending));
}

// With reconnectLock held: sees the reconnect under way through, the pause and then the
// connect, which its time-out bounds.
aErr finishReconnect(SocketRecord* r) {
    for (;;) {
        aErr err = advanceReconnect(r);
        if (err != aErrNotReady) return err;
        if (r->pending < 0) {
            aTime_MSSleep(msUntil(r->notBefore));
        } else {
            struct pollfd p = {r->pending, POLLOUT, 0};
            poll(&p, 1, int(msUntil(r->giveUpAt)));
        }
    }
}

// Replaces the connection that failed under us (or makes the first), waiting as long as
// that takes: for the writing side and the opening.
aErr reconnect(SocketRecord* r, int failedFd) {
    std::lock_guard<std::mutex> lock(r->reconnectLock);
    aErr err = beginReconnect(r, failedFd);
    return err == aErrNotReady ? finishReconnect(r) : err;
}

// The reading side's step of a reconnect: begins one for failedFd (>= 0) or takes the one
// under way further, never waiting. While the writing side holds the reconnect, the
// reading side leaves it alone and finds its outcome later.
aErr stepReconnect(SocketRecord* r, int failedFd) {
    std::unique_lock<std::mutex> lock(r->reconnectLock, std::try_to_lock);
    if (!lock.owns_lock()) return aErrNotReady;
    aErr err = failedFd >= 0 ? beginReconnect(r, failedFd) : aErrNotReady;
    return err == aErrNotReady ? advanceReconnect(r) : err;
}

// A wait while a reconnect is under way, up to timeoutMs or the wake: until the pause is
// over or the connect has an outcome (aErrNone: a get takes it further).
aErr awaitReconnect(SocketRecord* r, uint32_t timeoutMs, aWakeRef wake) {
    int fd = -1;
    Clock::time_point until;
    {
        std::unique_lock<std::mutex> lock(r->reconnectLock, std::try_to_lock);
        // The writing side sees it through meanwhile; look again shortly.
        if (!lock.owns_lock())
            return aWake_Wait(wake, std::min<uint32_t>(timeoutMs, kWritePauseMs));
        if (!r->reconnecting) return aErrNone;
        fd = r->pending;
        until = fd < 0 ? r->notBefore : r->giveUpAt;
    }
    uint32_t left = msUntil(until);
    if (left == 0) return aErrNone;
    uint32_t ms = std::min(timeoutMs, left);
    short revents = 0;
    aErr err = fd < 0 ? aWake_Wait(wake, ms) : aWake_WaitWith(wake, fd, POLLOUT, ms, &revents);
    return err == aErrTimeout && ms == left ? aErrNone : err;
}

// One receive into the buffer: bytes, nothing yet, or the errno (0 for an orderly close).
enum class Recv { Bytes, Nothing, Closed, Failed };

Recv receive(SocketRecord* r, int fd, int* error) {
    ssize_t n = recv(fd, r->rx, sizeof r->rx, MSG_DONTWAIT);
    if (n > 0) {
        r->rxLength = size_t(n);
        r->rxPos = 0;
        if (!r->heard) r->heard = true;
        return Recv::Bytes;
    }
    if (n == 0) return Recv::Closed;
    *error = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Recv::Nothing;
    return Recv::Failed;
}

aErr socketGet(uint8_t* byte, void* ref) {
    SocketRecord* r = record(ref);
    if (aMISUSE(!r || !byte)) return aErrParam;
    if (r->rxPos == r->rxLength) {
        int error = 0, fd = -1;
        Recv got = Recv::Closed;
        if (!r->reconnecting) {
            if (!r->connected) return aErrConnection;
            fd = r->fd;
            got = receive(r, fd, &error);
            if (got == Recv::Nothing) return aErrNotReady;
            if (got == Recv::Failed && !connectionLost(error)) return aErrConnection;
        }
        if (got != Recv::Bytes) {
            // Reset or closed by the peer alike: a module that went away is noticed. The
            // new connection is looked at as soon as it is made.
            aErr err = stepReconnect(r, fd);
            if (err != aErrNone) return err;
            got = receive(r, r->fd, &error);
            if (got == Recv::Nothing) return aErrNotReady;
            if (got != Recv::Bytes) {
                closeSocket(r);
                return aErrConnection;
            }
        }
    }
    *byte = r->rx[r->rxPos++];
    return aErrNone;
}

// Waits for room to send, at most the pause between attempts.
void awaitRoom(int fd) {
    struct pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, kWritePauseMs);
}

aErr socketWrite(const uint8_t* data, size_t length, void* ref) {
    SocketRecord* r = record(ref);
    if (aMISUSE(!r || !data)) return aErrParam;
    if (!r->connected) return aErrConnection;
    size_t sent = 0;
    int attempts = 0;
    while (sent < length) {
        int fd = r->fd;
        ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            attempts = 1; // progress: the count of fruitless attempts starts over
            if (sent == length) break;
        } else if (n < 0 && connectionLost(errno)) {
            aErr err = reconnect(r, fd);
            if (err != aErrNone) return err;
            // The module has never seen the start of this block on the new connection.
            sent = 0;
            attempts++;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return aErrIO;
        } else {
            attempts++;
        }
        // The peer's window stayed full or the connection kept failing.
        if (attempts >= kWriteAttempts) {
            // Part of a packet went out: every later byte would be misread at the module,
            // so the connection is remade (or given up) instead of kept.
            if (sent > 0) reconnect(r, fd);
            return aErrTimeout;
        }
        awaitRoom(r->fd);
    }
    return aErrNone;
}

aErr socketPut(uint8_t byte, void* ref) {
    return socketWrite(&byte, 1, ref);
}

aErr socketAwait(uint32_t timeoutMs, aWakeRef wake, void* ref) {
    SocketRecord* r = record(ref);
    if (aMISUSE(!r)) return aErrParam;
    if (r->reconnecting && r->rxPos == r->rxLength) return awaitReconnect(r, timeoutMs, wake);
    // Buffered bytes or a lost connection: the next get answers at once.
    if (r->rxPos < r->rxLength || !r->connected) return aErrNone;
    short revents = 0;
    // A byte, or a close the next get deals with.
    return aWake_WaitWith(wake, r->fd, POLLIN, timeoutMs, &revents);
}

// Beside a reading thread: the descriptor only. A reconnect on either side shuts the old
// connection down first, which ends a wait on it.
aErr socketReady(uint32_t timeoutMs, aWakeRef wake, void* ref) {
    SocketRecord* r = record(ref);
    if (aMISUSE(!r)) return aErrParam;
    if (r->reconnecting) return awaitReconnect(r, timeoutMs, wake);
    if (!r->connected) return aErrNone;
    short revents = 0;
    return aWake_WaitWith(wake, r->fd, POLLIN, timeoutMs, &revents);
}

aErr socketWait(uint32_t timeoutMs, void* ref) {
    return socketAwait(timeoutMs, nullptr, ref);
}

aErr socketDelete(void* ref) {
    SocketRecord* r = record(ref);
    if (aMISUSE(!r)) return aErrParam;
    if (r->pending >= 0) close(r->pending);
    closeSocket(r);
    r->check = 0;
    delete r;
    return aErrNone;
}

const aStreamProcs kSocketProcs = {socketGet,  socketPut,   socketWrite, socketDelete,
                                   socketWait, socketAwait, socketReady};

} // namespace

int aTransport_SocketDescriptor(void* ref) {
    SocketRecord* r = record(ref);
    return r && !r->reconnecting && r->connected ? r->fd.load() : -1;
}

aErr aTransport_OpenSocket(uint32_t address, uint16_t port, const aStreamProcs** procs,
                           void** ref) {
    if (!procs || !ref) return aErrResource;
    SocketRecord* r = new (std::nothrow) SocketRecord;
    if (!r) return aErrResource;
    r->port = port;
    r->peer.sin_family = AF_INET;
    r->peer.sin_port = htons(port);
    r->peer.sin_addr.s_addr = address;
    if (reconnect(r, -1) != aErrNone) {
        socketDelete(r);
        return aErrResource;
    }
    *procs = &kSocketProcs;
    *ref = r;
    return aErrNone;
}
