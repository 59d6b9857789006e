// aServerDiscovery - the link server's answer to local discovery on the loopback interface
#include <cstring>

#include "aMulticast.h"
#include "aNet.h"
#include "aServerInternal.h"

namespace {

constexpr int kSearchRounds = 50;
constexpr uint8_t kLoopbackNet = 127;

// Holds the first free slot: its request port exclusively, and a sender for its replies.
bool takeSlot(aMulticastRef* receiver, aMulticastRef* sender) {
    uint32_t group = 0;
    if (!aNet_ParseAddress(aDISCOVERY_LOCAL_GROUP, &group)) return false;
    for (int round = 0; round < kSearchRounds; round++) {
        for (int k = 0; k < aDISCOVERY_LOCAL_SLOTS; k++) {
            *receiver =
                aMulticast_Create(0, group, uint16_t(aDISCOVERY_LOCAL_REQUEST_PORT + k), false);
            if (!*receiver) continue;
            *sender = aMulticast_Create(0, group, uint16_t(aDISCOVERY_LOCAL_REPLY_PORT + k), true);
            if (*sender) return true;
            aMulticast_Destroy(receiver);
            break;
        }
    }
    return false;
}

// Takes the next datagram and answers whether it asks for this server's specifier.
bool isLocalRequest(aMulticastRef receiver) {
    uint8_t request[sizeof(uint32_t) + 1] = {};
    uint32_t from = 0;
    int n = aMulticast_ReceiveNow(receiver, request, sizeof request, &from);
    return n >= 0 && aServer_IsLocalRequest(request, size_t(n), from);
}

} // namespace

// Exactly the request value, sent from this host. The port takes unicast too, so the
// sender decides: anything from elsewhere goes unanswered.
bool aServer_IsLocalRequest(const uint8_t* datagram, size_t length, uint32_t from) {
    uint32_t value = 0;
    if (!datagram || length != sizeof value) return false;
    memcpy(&value, datagram, sizeof value);
    // In network byte order the first byte in memory is the address's top: 127.x.y.z.
    uint8_t address[sizeof from];
    memcpy(address, &from, sizeof address);
    return value == aDISCOVERY_LOCAL_REQUEST && address[0] == kLoopbackNet;
}

bool aServer_IsBeaconRequest(const uint8_t* content, size_t length) {
    size_t service = strlen(aDISCOVERY_BEACON_SERVICE);
    return content && length >= service && memcmp(content, aDISCOVERY_BEACON_SERVICE, service) == 0;
}

void aServer_ResponderTask(zsock_t* pipe, void* server) {
    aServer* s = static_cast<aServer*>(server);
    aMulticastRef receiver = nullptr, sender = nullptr;
    bool ready = takeSlot(&receiver, &sender);
    zsock_signal(pipe, 0);
    while (ready) {
        zmq_pollitem_t items[] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                                  {nullptr, aMulticast_Socket(receiver), ZMQ_POLLIN, 0}};
        if (zmq_poll(items, 2, kServerPollMs) < 0 && zmq_errno() != EINTR) break;
        if (items[0].revents & ZMQ_POLLIN) break;
        if (!(items[1].revents & ZMQ_POLLIN)) continue;
        if (!isLocalRequest(receiver) || s->model == 0) continue;
        linkSpec spec = aServer_Spec(s);
        aMulticast_Send(sender, reinterpret_cast<const uint8_t*>(&spec), sizeof spec);
    }
    // Without a slot this server cannot be found locally but still serves: the task
    // only waits for its end.
    char* end = zstr_recv(pipe);
    zstr_free(&end);
    aMulticast_Destroy(&receiver);
    aMulticast_Destroy(&sender);
}
