// aServer - shares one device link with any number of clients over ZeroMQ
#include "aServer.h"
#include "aMisuse.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "aServerInternal.h"
#include "aBeaconInterface.h"
#include "aNet.h"

namespace {

constexpr int kMaxInterfaces = 50;

std::mutex gObserverLock;
aServerClientObserver gObserver = nullptr;
void* gObserverRef = nullptr;

// A bound socket and a partner connected to it. Both ends are in this process, so the
// channel is in-process (its name need only be unique within the process): a loopback TCP
// hop would cost each stream frame tens of microseconds in the library's I/O thread.
bool pair(zsock_t** bound, zsock_t** connected, int* id) {
    static std::atomic<int> next{1};
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected) return false;
    *id = next++;
    // The reader thread never blocks on the worker: a full channel loses the frame instead.
    zsock_set_sndtimeo(*bound, 0);
    zsock_set_sndtimeo(*connected, 0);
    return zsock_bind(*bound, "inproc://aServer-%d", *id) == 0 &&
           zsock_connect(*connected, "inproc://aServer-%d", *id) == 0;
}

// Starts a beacon on the interface and answers the host address it reports, or 0 when
// it cannot be had.
uint32_t startBeacon(aServer* s) {
    std::string iface = aNet_Address(s->interfaceAddress);
    if (!zBeaconInterface_setAndLock(iface.c_str())) return 0;
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    char* host = nullptr;
    if (beacon) {
        zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
        host = zstr_recv(beacon);
    }
    zBeaconInterface_unlock();
    uint32_t address = 0;
    bool ok = host && *host && aNet_ParseAddress(host, &address);
    zstr_free(&host);
    if (!ok) {
        zactor_destroy(&beacon);
        return 0;
    }
    zsock_send(beacon, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_SERVICE,
               strlen(aDISCOVERY_BEACON_SERVICE));
    zsock_set_rcvtimeo(beacon, 100);
    s->discovery = beacon;
    s->beaconMode = true;
    return address;
}

// Beaconing needs a network interface; without one (or serving loopback only) the
// server answers discovery on this host only.
bool wantsBeacon(aServer* s) {
    uint32_t interfaces[kMaxInterfaces] = {};
    size_t count = s->localOnly ? 0 : aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    if (count == 0) return false;
    if (s->interfaceAddress == 0 || s->interfaceAddress == aLINK_LOOPBACK)
        s->interfaceAddress = interfaces[0];
    return true;
}

// After the frontend is bound: the discovery task advertises its port.
void startDiscovery(aServer* s, bool beacon) {
    if (beacon && (s->beaconHost = startBeacon(s)) != 0) return;
    s->beaconHost = aLINK_LOOPBACK;
    s->beaconMode = false;
    s->discovery = zactor_new(aServer_ResponderTask, s);
}

} // namespace

aServerRef aServer_Create(aLinkRef deviceId, uint32_t interfaceAddress, bool localOnly) {
    int type = 0;
    uint32_t serial = 0;
    if (aLink_GetIdentity(deviceId, &type, &serial) != aErrNone) return nullptr;
    uint32_t advertised = type == USB      ? ALOOM_USB
                          : type == TCPIP  ? ALOOM_TCPIP
                          : type == SERIAL ? ALOOM_SERIAL
                                           : INVALID;
    if (advertised == INVALID) return nullptr;
    aServer* s = new (std::nothrow) aServer;
    if (!s) return nullptr;
    s->device = deviceId;
    s->serial = serial;
    s->advertisedType = advertised;
    s->localOnly = localOnly;
    s->interfaceAddress = interfaceAddress ? interfaceAddress : aLINK_LOOPBACK;
    return s;
}

aErr aServer_Start(aServerRef s) {
    if (aMISUSE(!s)) return aErrParam;
    s->frontend = zsock_new(ZMQ_ROUTER);
    if (!s->frontend) return aErrResource;
    // A reply or stream frame for a client that has gone fails at once instead of
    // queueing for nobody, so nothing of it stays behind in a long-running server.
    zsock_set_router_mandatory(s->frontend, 1);
    // A client frame is one packet image: a far larger one ends that client's connection
    // before it is ever buffered whole. The limit leaves room for the handshake's
    // commands, which the library measures against it too.
    zsock_set_maxmsgsize(s->frontend, kServerClientFrameMax);
    zsock_set_heartbeat_ivl(s->frontend, kServerHeartbeatMs);
    zsock_set_heartbeat_timeout(s->frontend, kServerHeartbeatTimeoutMs);
    if (s->curve) {
        char domain[64];
        snprintf(domain, sizeof domain, "aServer-%p", static_cast<void*>(s));
        // Only the allowed keys: the owning process reaches its module without a client link.
        if (!aServer_Admit(domain, s->keys.allowed)) return aErrResource;
        s->domain = domain;
        zsock_set_zap_domain(s->frontend, domain);
        zsock_set_curve_server(s->frontend, 1);
        zsock_set_curve_secretkey(s->frontend, s->keys.secretKey.c_str());
        zsock_set_curve_publickey(s->frontend, s->keys.publicKey.c_str());
    }
    bool beacon = wantsBeacon(s);
    if (s->localOnly) s->interfaceAddress = aLINK_LOOPBACK;
    s->frontendPort =
        zsock_bind(s->frontend, "tcp://%s:*", aNet_Address(s->interfaceAddress).c_str());
    if (s->frontendPort > 0) startDiscovery(s, beacon);
    bool ok = s->frontendPort > 0 && s->discovery &&
              pair(&s->streamWorker, &s->streamDevice, &s->streamChannel);
    if (ok) {
        char endpoint[64];
        snprintf(endpoint, sizeof endpoint, "inproc://aServer-monitor-%p", static_cast<void*>(s));
        ok = zmq_socket_monitor(zsock_resolve(s->frontend), endpoint,
                                ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) == 0 &&
             (s->monitor = zsock_new_pair((std::string(">") + endpoint).c_str())) != nullptr;
    }
    if (ok) {
        // The process keeps using the link directly, taking turns with the worker.
        s->served = aLink_Serve(s->device, aServer_StreamFilter, s) == aErrNone;
        ok = s->served;
        // Whatever arrived before the server took over answers nobody's request.
        aLink_DrainPackets(
            s->device, [](const aPacket*, void*) { return true; }, nullptr);
    }
    if (ok) s->worker = zactor_new(aServer_WorkerTask, s);
    ok = ok && s->worker;
    return ok ? aErrNone : aErrResource;
}

aErr aServer_Destroy(aServerRef* server) {
    // A null handle is a second destroy, which is harmless.
    if (aMISUSE(!server)) return aErrParam;
    if (!*server) return aErrParam;
    aServer* s = *server;
    zactor_destroy(&s->worker);
    if (s->served) aLink_Serve(s->device, nullptr, nullptr);
    if (s->beaconMode && s->discovery) zstr_sendx(s->discovery, "SILENCE", nullptr);
    zactor_destroy(&s->discovery);
    if (s->frontend) zmq_socket_monitor(zsock_resolve(s->frontend), nullptr, 0);
    zsock_destroy(&s->monitor);
    zsock_destroy(&s->frontend);
    zsock_destroy(&s->streamWorker);
    zsock_destroy(&s->streamDevice);
    if (!s->domain.empty()) aServer_Dismiss(s->domain);
    delete s;
    *server = nullptr;
    return aErrNone;
}

aErr aServer_RequireCurve(aServerRef s, const aCurveServerKeys* keys) {
    if (aMISUSE(!s || !keys || s->frontend)) return aErrParam;
    if (!aCurve_IsKey(keys->publicKey) || !aCurve_IsKey(keys->secretKey)) return aErrParam;
    for (const std::string& key : keys->allowed)
        if (!aCurve_IsKey(key)) return aErrParam;
    s->keys = *keys;
    s->curve = true;
    return aErrNone;
}

aErr aServer_GetPort(aServerRef s, uint16_t* port) {
    if (aMISUSE(!s || !port)) return aErrParam;
    if (s->frontendPort <= 0) return aErrNotReady;
    *port = uint16_t(s->frontendPort);
    return aErrNone;
}

aErr aServer_GetInterface(aServerRef s, uint32_t* interfaceAddress) {
    if (aMISUSE(!s || !interfaceAddress)) return aErrParam;
    *interfaceAddress = s->interfaceAddress;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServerRef s, uint8_t address) {
    if (aMISUSE(!s)) return aErrParam;
    s->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServerRef s, uint8_t model) {
    if (aMISUSE(!s)) return aErrParam;
    s->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServerRef s) {
    if (aMISUSE(!s)) return aErrParam;
    if (!s->worker) return aErrParam; // it never started
    uint8_t signal[8] = {SERVER_SIGNAL_FLUSH};
    zframe_t* f = zframe_new(signal, sizeof signal);
    return f && zframe_send(&f, s->worker, 0) == 0 ? aErrNone : aErrIO;
}

linkSpec aServer_Spec(const aServer* s) {
    linkSpec spec = {};
    spec.type = s->advertisedType;
    spec.serialNumber = s->serial;
    spec.module = s->moduleAddress;
    spec.model = s->model;
    spec.t.ip.ipAddress = s->beaconHost;
    spec.t.ip.ipPort = uint32_t(s->frontendPort);
    return spec;
}

void aServer_SetClientObserver(aServerClientObserver observer, void* ref) {
    std::lock_guard<std::mutex> g(gObserverLock);
    gObserver = observer;
    gObserverRef = ref;
}

void aServer_NotifyClient(bool joined, const char* peer) {
    std::lock_guard<std::mutex> g(gObserverLock);
    if (gObserver) gObserver(joined, peer, gObserverRef);
}
