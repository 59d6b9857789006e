// aStreamClient - the stream of a client link: packets to and from a link server
#include "aStreamClient.h"

#include <czmq.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <new>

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

// Three threads touch a client: the link's writer (outBound), its reader (inBound,
// poller, current frame) and the broker task (frontend, outConnected, inConnected).
struct Client {
    zsock_t* frontend = nullptr;
    zsock_t* outBound = nullptr;
    zsock_t* outConnected = nullptr;
    zsock_t* inBound = nullptr;
    zsock_t* inConnected = nullptr;
    zactor_t* broker = nullptr;
    zpoller_t* poller = nullptr;
    zframe_t* current = nullptr;
    size_t position = 0;
};

// Sends without blocking the thread for long: a full queue is retried 1 ms apart.
bool sendRetrying(zframe_t** frame, zsock_t* sock) {
    for (int i = 0; i < kSendAttempts; i++) {
        if (zframe_send(frame, sock, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
            zframe_destroy(frame);
            return true;
        }
        zclock_sleep(1);
    }
    zframe_destroy(frame);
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

void brokerTask(zsock_t* pipe, void* arg) {
    Client* c = static_cast<Client*>(arg);
    zpoller_t* poller = zpoller_new(pipe, c->frontend, c->outConnected, nullptr);
    if (poller) zpoller_set_nonstop(poller, true);
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = zpoller_wait(poller, kPollMs);
        passOnInterrupt();
        if (which == pipe) break;
        if (which == c->frontend) {
            zframe_t* f = zframe_recv(c->frontend);
            if (f) sendRetrying(&f, c->inConnected);
        } else if (which == c->outConnected) {
            zframe_t* f = zframe_recv(c->outConnected);
            if (f && zframe_send(&f, c->frontend, ZFRAME_DONTWAIT) != 0) zframe_destroy(&f);
        }
    }
    zpoller_destroy(&poller);
}

bool makePair(zsock_t** bound, zsock_t** connected, aErr* err) {
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected) {
        *err = aErrMemory;
        return false;
    }
    // Both ends are in this process: an in-process channel (named uniquely within the
    // process) spares every packet two loopback TCP hops through the library's I/O thread.
    static std::atomic<int> next{1};
    int id = next++;
    if (zsock_bind(*bound, "inproc://aClient-%d", id) != 0 ||
        zsock_connect(*connected, "inproc://aClient-%d", id) != 0) {
        *err = aErrConnection;
        return false;
    }
    return true;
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
    zactor_destroy(&c->broker);
    zpoller_destroy(&c->poller);
    zsock_destroy(&c->frontend);
    zsock_destroy(&c->outBound);
    zsock_destroy(&c->outConnected);
    zsock_destroy(&c->inBound);
    zsock_destroy(&c->inConnected);
    zframe_destroy(&c->current);
    delete c;
}

aErr clientDelete(void* ref) {
    Client* c = static_cast<Client*>(ref);
    if (!c || !c->frontend) return aErrIO;
    destroyClient(c);
    return aErrNone;
}

// Waits for the next frame to become current.
aErr nextFrame(Client* c, int timeoutMs) {
    void* which = zpoller_wait(c->poller, timeoutMs);
    if (which == c->inBound) {
        c->current = zframe_recv(c->inBound);
        c->position = 0;
        if (!c->current) return aErrIO;
        // The server sends no empty frames; one from elsewhere carries nothing to read.
        if (zframe_size(c->current) == 0) {
            zframe_destroy(&c->current);
            return aErrNotReady;
        }
        return aErrNone;
    }
    if (!which && (zpoller_expired(c->poller) || zpoller_terminated(c->poller)))
        return aErrNotReady;
    return aErrUnknown;
}

aErr clientGet(uint8_t* byte, void* ref) {
    Client* c = static_cast<Client*>(ref);
    if (!c || !c->frontend) return aErrParam;
    if (!c->current) {
        aErr err = nextFrame(c, kGetWaitMs);
        if (err != aErrNone) return err;
    }
    *byte = zframe_data(c->current)[c->position++];
    if (c->position >= zframe_size(c->current)) zframe_destroy(&c->current);
    return aErrNone;
}

// Polls the incoming pair beside the wake; a frame there is taken by the next get at once.
aErr clientAwait(uint32_t timeoutMs, aWakeRef wake, void* ref) {
    Client* c = static_cast<Client*>(ref);
    if (!c || !c->frontend) return aErrParam;
    if (c->current) return aErrNone;
    if (aWake_IsRaised(wake)) return aErrCancel;
    zmq_pollitem_t items[2] = {{zsock_resolve(c->inBound), 0, ZMQ_POLLIN, 0},
                               {nullptr, aWake_Descriptor(wake), ZMQ_POLLIN, 0}};
    long ms = timeoutMs == aWAKE_FOREVER ? -1L : long(timeoutMs);
    int rc = zmq_poll(items, wake ? 2 : 1, ms);
    if (rc < 0) return zmq_errno() == EINTR ? aErrTimeout : aErrIO;
    if (items[0].revents & ZMQ_POLLIN) return aErrNone;
    if (wake && items[1].revents) return aErrCancel;
    return aErrTimeout;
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
    zframe_t* f = zframe_new(data, length);
    if (!f) return aErrMemory;
    // Every attempt failing means the broker stopped taking frames: the frame is lost.
    return sendRetrying(&f, c->outBound) ? aErrNone : aErrIO;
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
    aErr err = aErrNone;
    bool ok = makePair(&c->outBound, &c->outConnected, &err) &&
              makePair(&c->inBound, &c->inConnected, &err);
    if (ok) {
        std::string dotted = aNet_Address(address);
        c->frontend = zsock_new(ZMQ_DEALER);
        if (c->frontend) {
            // The server's largest frame is a batch of stream packets.
            zsock_set_maxmsgsize(c->frontend, kServerFrameMax);
            zsock_set_heartbeat_ivl(c->frontend, kHeartbeatMs);
            zsock_set_heartbeat_timeout(c->frontend, kHeartbeatTimeoutMs);
        }
        if (c->frontend && keys && keys->serverPublic[0]) {
            zsock_set_curve_serverkey(c->frontend, keys->serverPublic);
            zsock_set_curve_publickey(c->frontend, keys->publicKey);
            zsock_set_curve_secretkey(c->frontend, keys->secretKey);
        }
        ok = c->frontend && connectNow(c->frontend, dotted.c_str(), port);
        if (!ok) err = aErrConnection;
    }
    if (ok) {
        c->poller = zpoller_new(c->inBound, nullptr);
        if (c->poller) zpoller_set_nonstop(c->poller, true);
        c->broker = c->poller ? zactor_new(brokerTask, c) : nullptr;
        ok = c->broker != nullptr;
        if (!ok) err = aErrResource;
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
