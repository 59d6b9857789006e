// unix_streamsocket - TCP client streams that reconnect by themselves
#include "aTransport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "aTime.h"

namespace {

constexpr uint16_t kSocketMarker = 0xDEAD;
// A dead peer must not hold a reconnect forever.
constexpr int kConnectTimeoutMs = 3000;
// Sends that move nothing before a write gives up, and the pause between them.
constexpr int kWriteAttempts = 10;
constexpr int kWritePauseMs = 60;
constexpr size_t kReceiveBuffer = 256;
// Connections in a row closed before they carried a byte (a module that accepts and
// then closes: held by another program, or out of sessions) end the reconnecting, with
// a growing pause between them.
constexpr int kFruitlessConnections = 3;
constexpr uint32_t kReconnectBackOffMs = 100;

struct SocketRecord {
    uint16_t check = kSocketMarker;
    uint16_t port = 0;       // host order
    sockaddr_in peer = {};   // address as the caller gave it, port in network order
    std::atomic<int> fd{-1}; // replaced by a reconnect on either side
    std::atomic<bool> connected{false};
    std::mutex reconnectLock; // one reconnect at a time
    // Connections in a row that closed without a byte; guarded by reconnectLock.
    int fruitless = 0;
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

// Connects s to the peer within the time-out; answers 0 or the errno.
int connectWithin(int s, const sockaddr_in& peer) {
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    struct pollfd p = {s, POLLOUT, 0};
    int rc = poll(&p, 1, kConnectTimeoutMs);
    if (rc == 0) return ETIMEDOUT;
    if (rc < 0) return errno;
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

// Replaces the connection that failed under us. When the other side has replaced it
// already, its connection is kept.
aErr reconnect(SocketRecord* r, int failedFd) {
    std::lock_guard<std::mutex> lock(r->reconnectLock);
    if (failedFd >= 0 && r->fd != failedFd && r->connected) return aErrNone;
    if (failedFd >= 0) {
        r->fruitless = r->heard ? 0 : r->fruitless + 1;
        if (r->fruitless >= kFruitlessConnections) {
            // Given up: the link sees a connection error until it is reset.
            closeSocket(r);
            return aErrConnection;
        }
    }
    if (r->fd >= 0) {
        closeSocket(r);
        aTime_MSSleep(10);
    }
    aTime_MSSleep(uint32_t(r->fruitless) * kReconnectBackOffMs);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return aErrIO;
    int e = connectWithin(s, r->peer);
    if (e != 0) {
        close(s);
        return connectErrno(e);
    }
    aErr err = setOptions(s);
    if (err != aErrNone) {
        close(s);
        return err;
    }
    r->heard = false;
    r->fd = s;
    r->connected = true;
    return aErrNone;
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
    if (!r || !byte) return aErrParam;
    if (r->rxPos == r->rxLength) {
        if (!r->connected) return aErrConnection;
        int fd = r->fd, error = 0;
        Recv got = receive(r, fd, &error);
        if (got == Recv::Nothing) return aErrNotReady;
        if (got == Recv::Failed && !connectionLost(error)) return aErrConnection;
        if (got != Recv::Bytes) {
            // Reset or closed by the peer alike: a module that went away is noticed.
            aErr err = reconnect(r, fd);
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
    if (!r || !data) return aErrParam;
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
    if (!r) return aErrParam;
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
    if (!r) return aErrParam;
    if (!r->connected) return aErrNone;
    short revents = 0;
    return aWake_WaitWith(wake, r->fd, POLLIN, timeoutMs, &revents);
}

aErr socketWait(uint32_t timeoutMs, void* ref) {
    return socketAwait(timeoutMs, nullptr, ref);
}

aErr socketDelete(void* ref) {
    SocketRecord* r = record(ref);
    if (!r) return aErrParam;
    closeSocket(r);
    r->check = 0;
    delete r;
    return aErrNone;
}

const aStreamProcs kSocketProcs = {socketGet,  socketPut,   socketWrite, socketDelete,
                                   socketWait, socketAwait, socketReady};

} // namespace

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
