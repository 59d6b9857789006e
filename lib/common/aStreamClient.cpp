// aStreamClient - the stream of a client link: packets to and from a link server
#include "aStreamClient.h"

#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "aNet.h"

namespace {

constexpr int kPollMs = 1000;
constexpr int kGetWaitMs = 1000;
constexpr int kSendAttempts = 100;
// A server on this host or network accepts within this time, or is not there.
constexpr int kConnectWaitMs = 2000;
constexpr int kServerFrameMax = 4096;
constexpr int kHeartbeatMs = 1000;
constexpr int kHeartbeatTimeoutMs = 5000;

// The link's writer and its reading side both use the socket, each from its own thread:
// every call into the socket holds lock, whose hand-over is the full barrier the library
// asks of a socket that moves between threads. The reading side sleeps without the lock,
// on the socket's descriptor, which signals only a change since the socket was last
// asked; a writer that asked, and saw a frame waiting, raises nudge so the reading side
// looks again instead of sleeping past it.
struct Client {
    zsock_t* frontend = nullptr; // the DEALER to the server, used under lock
    void* socket = nullptr;      // frontend's libzmq handle
    int descriptor = -1;         // frontend's readiness descriptor (ZMQ_FD)
    std::mutex lock;             // held for every call into frontend
    aWakeRef nudge = nullptr;    // raised by the writer when a frame waits unseen
    zmq_msg_t current;           // the frame being read, the reading side's own
    bool holding = false;        // whether current holds a frame
    size_t position = 0;         // next byte of current
};

// Whether a frame waits, asked under the lock; a failed question counts as one waiting,
// so the reading side goes to the socket and meets the failure there.
bool frameWaits(Client* c) {
    int events = 0;
    size_t size = sizeof events;
    if (zmq_getsockopt(c->socket, ZMQ_EVENTS, &events, &size) != 0) return true;
    return (events & ZMQ_POLLIN) != 0;
}

// Sends without blocking the thread for long: a full queue is retried 1 ms apart, the
// lock let go between attempts so the reading side goes on.
bool sendRetrying(Client* c, const uint8_t* data, size_t length) {
    for (int i = 0; i < kSendAttempts; i++) {
        std::unique_lock<std::mutex> held(c->lock);
        bool sent = zmq_send(c->socket, data, length, ZMQ_DONTWAIT) >= 0;
        // The call may have taken the descriptor's signal of a frame the reading side
        // sleeps without.
        bool waits = frameWaits(c);
        held.unlock();
        if (waits) aWake_Raise(c->nudge);
        if (sent) return true;
        zclock_sleep(1);
    }
    return false;
}

// The library catches Ctrl+C to let its users end cleanly; a process holding a client
// link that did not ask for that must still end, so the signal is raised again with the
// default action in place.
void libraryHandler(int) {
    zsys_interrupted = 1;
}

void passOnInterrupt() {
    if (!zsys_interrupted) return;
    zsys_handler_reset();
    raise(SIGINT);
    // Still here: the process handles Ctrl+C itself and chose to go on.
    zsys_interrupted = 0;
    zsys_handler_set(libraryHandler);
}

// The library connects in the background and retries for ever; a client link to a
// server that is not there, or that refuses this client's key, must fail now instead of
// waiting silently. Connected means the security handshake is done.
bool connectNow(zsock_t* frontend, const char* address, uint16_t port) {
    static std::atomic<int> next{1};
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "inproc://aClient-monitor-%d", next++);
    if (zmq_socket_monitor(zsock_resolve(frontend), endpoint,
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_CONNECT_RETRIED) !=
        0)
        return false;
    zsock_t* monitor = zsock_new_pair((std::string(">") + endpoint).c_str());
    bool connected = false;
    if (monitor && zsock_connect(frontend, "tcp://%s:%u", address, unsigned(port)) == 0) {
        zsock_set_rcvtimeo(monitor, kConnectWaitMs);
        zmsg_t* event = zmsg_recv(monitor);
        zframe_t* first = event ? zmsg_first(event) : nullptr;
        uint16_t kind = 0;
        if (first && zframe_size(first) >= sizeof kind)
            memcpy(&kind, zframe_data(first), sizeof kind);
        connected = kind == ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
        zmsg_destroy(&event);
    }
    zmq_socket_monitor(zsock_resolve(frontend), nullptr, 0);
    zsock_destroy(&monitor);
    return connected;
}

void destroyClient(Client* c) {
    zsock_destroy(&c->frontend);
    aWake_Destroy(&c->nudge);
    zmq_msg_close(&c->current);
    delete c;
}

aErr clientDelete(void* ref) {
    Client* c = static_cast<Client*>(ref);
    if (!c || !c->frontend) return aErrIO;
    destroyClient(c);
    return aErrNone;
}

// Takes the next frame without waiting: aErrNone with a frame current, aErrTimeout when
// none is there, aErrIO when the socket failed. Empty frames carry nothing to read (the
// server sends none) and are passed over.
aErr takeFrame(Client* c) {
    std::lock_guard<std::mutex> held(c->lock);
    for (;;) {
        if (zmq_msg_recv(&c->current, c->socket, ZMQ_DONTWAIT) < 0)
            return zmq_errno() == EAGAIN ? aErrTimeout : aErrIO;
        if (zmq_msg_size(&c->current) > 0) break;
    }
    c->holding = true;
    c->position = 0;
    return aErrNone;
}

// Waits for the next frame to become current, the wake or timeoutMs (aWAKE_FOREVER for
// none). Sleeps in slices of at most kPollMs, in which Ctrl+C is passed on.
aErr awaitFrame(Client* c, uint32_t timeoutMs, aWakeRef wake) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (aWake_IsRaised(wake)) return aErrCancel;
        // Lowered before the socket is asked: a nudge from here on ends the sleep below.
        aWake_Lower(c->nudge);
        aErr err = takeFrame(c);
        if (err != aErrTimeout) return err;
        long ms = kPollMs;
        if (timeoutMs != aWAKE_FOREVER) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return aErrTimeout;
            ms = std::min<long>(ms, long(left.count()));
        }
        zmq_pollitem_t items[3] = {{nullptr, c->descriptor, ZMQ_POLLIN, 0},
                                   {nullptr, aWake_Descriptor(c->nudge), ZMQ_POLLIN, 0},
                                   {nullptr, aWake_Descriptor(wake), ZMQ_POLLIN, 0}};
        if (zmq_poll(items, wake ? 3 : 2, ms) < 0 && zmq_errno() != EINTR) return aErrIO;
        passOnInterrupt();
    }
}

aErr clientGet(uint8_t* byte, void* ref) {
    Client* c = static_cast<Client*>(ref);
    if (!c || !c->frontend) return aErrParam;
    if (!c->holding) {
        aErr err = awaitFrame(c, kGetWaitMs, nullptr);
        if (err == aErrTimeout) return aErrNotReady;
        if (err != aErrNone) return err;
    }
    *byte = static_cast<const uint8_t*>(zmq_msg_data(&c->current))[c->position++];
    if (c->position >= zmq_msg_size(&c->current)) c->holding = false;
    return aErrNone;
}

// A frame taken by the wait becomes current, read by the next get at once.
aErr clientAwait(uint32_t timeoutMs, aWakeRef wake, void* ref) {
    Client* c = static_cast<Client*>(ref);
    if (!c || !c->frontend) return aErrParam;
    if (c->holding) return aErrNone;
    return awaitFrame(c, timeoutMs, wake);
}

aErr clientWait(uint32_t timeoutMs, void* ref) {
    return clientAwait(timeoutMs, nullptr, ref);
}

aErr clientPut(uint8_t, void*) {
    return aErrUnimplemented;
}

aErr clientWrite(const uint8_t* data, size_t length, void* ref) {
    Client* c = static_cast<Client*>(ref);
    if (!c || !c->frontend) return aErrParam;
    // Every attempt failing means the server took no frames for a while: the frame is lost.
    return sendRetrying(c, data, length) ? aErrNone : aErrIO;
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream) {
    return aStream_CreateSecureClient(address, port, nullptr, stream);
}

aErr aStream_CreateSecureClient(uint32_t address, uint16_t port, const aCurveClientKeys* keys,
                                aStreamRef* stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    Client* c = new (std::nothrow) Client;
    if (!c) return aErrMemory;
    zmq_msg_init(&c->current);
    c->nudge = aWake_Create();
    c->frontend = c->nudge ? zsock_new(ZMQ_DEALER) : nullptr;
    bool ok = c->frontend != nullptr;
    aErr err = ok ? aErrNone : aErrResource;
    if (ok) {
        c->socket = zsock_resolve(c->frontend);
        c->descriptor = zsock_fd(c->frontend);
        // The server's largest frame is a batch of stream packets.
        zsock_set_maxmsgsize(c->frontend, kServerFrameMax);
        zsock_set_heartbeat_ivl(c->frontend, kHeartbeatMs);
        zsock_set_heartbeat_timeout(c->frontend, kHeartbeatTimeoutMs);
        if (keys && keys->serverPublic[0]) {
            zsock_set_curve_serverkey(c->frontend, keys->serverPublic);
            zsock_set_curve_publickey(c->frontend, keys->publicKey);
            zsock_set_curve_secretkey(c->frontend, keys->secretKey);
        }
        ok = connectNow(c->frontend, aNet_Address(address).c_str(), port);
        if (!ok) err = aErrConnection;
    }
    const aStreamProcs procs = {clientGet,  clientPut,   clientWrite, clientDelete,
                                clientWait, clientAwait, nullptr};
    if (ok) aStream_CreateWithProcs(&procs, c, stream);
    if (!*stream) {
        destroyClient(c);
        return ok ? aErrResource : err;
    }
    return aErrNone;
}
