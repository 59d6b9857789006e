// aDiscovery - link specifiers and the enumeration of reachable modules
#include "aDiscovery.h"

#include "aUsbContext.h"

#include <czmq.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "aMulticast.h"
#include "aNet.h"
#include "aTime.h"
#include "aBeaconInterface.h"

linkSpec* aLinkSpec_Create(linkType type) {
    // calloc zeroes all 128 bytes, so the union and the unused addressing fields start as 0.
    linkSpec* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
    if (spec) spec->type = type;
    return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
    if (!spec) return nullptr;
    linkSpec* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
    if (copy) memcpy(copy, spec, sizeof(linkSpec));
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
    // Nulling the caller's pointer makes a second destroy answer aErrParam rather than free again.
    if (!spec || !*spec) return aErrParam;
    free(*spec);
    *spec = nullptr;
    return aErrNone;
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* context, uint32_t networkInterface) {
    if (!callback) return 0;
    if (type == USB) return aDiscovery_EnumerateUSB(callback, context);
    if (type == TCPIP) return aDiscovery_EnumerateTCPIP(callback, context, networkInterface);
    // All four ALOOM types go to the link-server search, which reports each server with the type
    // it advertises.
    if (type >= ALOOM && type <= ALOOM_SERIAL)
        return aDiscovery_Enumerate_aLoomModules(callback, context, networkInterface);
    return 0;
}

namespace {

// What a find is after, and where the first match is copied.
struct FindRequest {
    // Holds the wanted serial number on entry and receives the matching module's specifier.
    linkSpec* spec;
    bool anySerial; // the first module with a non-zero serial number
};

bool takeMatch(const linkSpec* spec, bool* found, void* context) {
    FindRequest* req = static_cast<FindRequest*>(context);
    bool match =
        req->anySerial ? spec->serialNumber != 0 : spec->serialNumber == req->spec->serialNumber;
    // A miss answers true so enumeration goes on; a match is copied and answers false, so only the
    // first match is kept.
    if (!match) return true;
    memcpy(req->spec, spec, sizeof(linkSpec));
    *found = true;
    return false;
}

linkSpec* find(linkType type, uint32_t serialNumber, bool anySerial, uint32_t networkInterface) {
    FindRequest req = {aLinkSpec_Create(type), anySerial};
    if (!req.spec) return nullptr;
    req.spec->serialNumber = serialNumber;
    // No call set found, so the empty specifier is released and null returned; FindFirstModule's
    // serial of 0 plays no part because anySerial decides the match.
    if (aDiscovery_EnumerateModules(type, takeMatch, &req, networkInterface) == 0)
        aLinkSpec_Destroy(&req.spec);
    return req.spec;
}

} // namespace

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return find(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return find(type, 0, true, networkInterface);
}

void aDiscovery_RefreshUSB() {
    Corvane_libusb_exit();
}

// ---- Link servers ---------------------------------------------------------------------------

namespace {

constexpr size_t kMaxInterfaces = 50;
// Beacon search: up to 22 receives, each waiting at most 100 ms, about 2.2 s in all, while this
// host publishes every 100 ms.
constexpr int kBeaconWaits = 22;
constexpr int kBeaconWaitMs = 100;
constexpr int kBeaconIntervalMs = 100;
// Up to 30 tries at the reply port with 29 pauses of 50 ms between them, 1.45 s, longer than the
// second another search may hold it.
constexpr int kReplyPortAttempts = 30;
constexpr uint32_t kReplyPortPauseMs = 50;

// One search: the servers reported so far, each once.
class Search {
  public:
    Search(aDiscoveryModuleFoundProc callback, void* context, bool loopbackOnly, uint32_t self)
        : callback(callback), context(context), loopbackOnly(loopbackOnly), self(self) {}

    // Offers a reply's content; answers false once the callback asked to stop.
    bool offer(const uint8_t* bytes, size_t length) {
        linkSpec spec;
        // A reply that is not one acceptable specifier is skipped and the search goes on.
        if (!aDiscovery_ReadServerSpec(bytes, length, loopbackOnly, self, &spec)) return true;
        uint32_t ip = spec.t.ip.ipAddress;
        // Beacons repeat, so a server already seen with the same type, serial number, address and
        // port is not reported again.
        for (const linkSpec& s : seen)
            if (s.type == spec.type && s.serialNumber == spec.serialNumber &&
                s.t.ip.ipAddress == ip && s.t.ip.ipPort == spec.t.ip.ipPort)
                return true;
        seen.push_back(spec);
        bool found = false;
        bool more = callback(&spec, &found, context);
        // Only calls that set found count toward the answer.
        if (found) count++;
        return more;
    }
    uint8_t found() const { return uint8_t(count); }

  private:
    aDiscoveryModuleFoundProc callback;
    void* context;
    bool loopbackOnly;
    uint32_t self; // this host's beacon address, also taken as local
    std::vector<linkSpec> seen;
    unsigned count = 0;
};

uint8_t localDiscovery(Search& search) {
    uint32_t group = 0;
    // With an unparsable group no slot is probed and nothing is found.
    if (!aNet_ParseAddress(aDISCOVERY_LOCAL_GROUP, &group)) return search.found();
    for (int k = 0; k < aDISCOVERY_LOCAL_SLOTS; k++) {
        // A slot whose request port we can hold has no server.
        aMulticastRef probe =
            aMulticast_Create(0, group, uint16_t(aDISCOVERY_LOCAL_REQUEST_PORT + k), false);
        if (probe) {
            aMulticast_Destroy(&probe);
            continue;
        }
        // Another search on this host may be asking the same server right now and holds
        // the reply port until its answer came (at most a second): wait for it.
        aMulticastRef in = nullptr;
        for (int attempt = 0; !in && attempt < kReplyPortAttempts; attempt++) {
            if (attempt) aTime_MSSleep(kReplyPortPauseMs);
            in = aMulticast_Create(0, group, uint16_t(aDISCOVERY_LOCAL_REPLY_PORT + k), false);
        }
        // The request socket is made even when the reply port stayed taken; the request goes out
        // only when both sockets exist.
        aMulticastRef out =
            aMulticast_Create(0, group, uint16_t(aDISCOVERY_LOCAL_REQUEST_PORT + k), true);
        bool more = true;
        if (in && out) {
            const uint32_t value = aDISCOVERY_LOCAL_REQUEST;
            uint8_t request[4];
            // The request is the value's four bytes as stored in memory.
            memcpy(request, &value, sizeof request);
            if (aMulticast_Send(out, request, sizeof request) == int(sizeof request)) {
                // Room for more than a specifier, so a longer reply shows its true size.
                uint8_t reply[2 * sizeof(linkSpec)];
                int n = aMulticast_Receive(in, reply, sizeof reply);
                // A non-positive receive leaves more true, and the search moves on to the next
                // slot.
                if (n > 0) more = search.offer(reply, size_t(n));
            }
        }
        aMulticast_Destroy(&in);
        aMulticast_Destroy(&out);
        // Once the callback asks to stop, later slots are not probed.
        if (!more) break;
    }
    return search.found();
}

uint8_t beaconDiscovery(aDiscoveryModuleFoundProc callback, void* context) {
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (!beacon) return 0;
    // zbeacon answers CONFIGURE with this host's address text, empty when it found no usable
    // interface; then self stays 0 and nothing is published or heard.
    zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
    char* host = zstr_recv(beacon);
    uint32_t self = 0;
    if (host && *host) aNet_ParseAddress(host, &self);
    zstr_free(&host);
    // loopbackOnly is false here, so any well-formed specifier heard on the interface is accepted.
    Search search(callback, context, false, self);
    if (self != 0) {
        zsock_send(beacon, "sbi", "PUBLISH", aDISCOVERY_BEACON_SERVICE,
                   strlen(aDISCOVERY_BEACON_SERVICE), kBeaconIntervalMs);
        // An empty filter subscribes to every beacon on the port.
        zsock_send(beacon, "sb", "SUBSCRIBE", "", size_t(0));
        zsock_set_rcvtimeo(beacon, kBeaconWaitMs);
        bool more = true;
        // A timed-out receive still uses up one of the 22 waits, so the loop ends after 22
        // receives or when the callback stops it.
        for (int i = 0; i < kBeaconWaits && more; i++) {
            char* sender = zstr_recv(beacon);
            if (!sender) continue;
            zframe_t* content = zframe_recv(beacon);
            if (content) more = search.offer(zframe_data(content), zframe_size(content));
            zframe_destroy(&content);
            zstr_free(&sender);
        }
        // Publishing and listening stop before the actor is destroyed.
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zactor_destroy(&beacon);
    return search.found();
}

} // namespace

bool aDiscovery_ReadServerSpec(const uint8_t* bytes, size_t length, bool loopbackOnly,
                               uint32_t self, linkSpec* spec) {
    // Exactly 128 bytes are required, so a reply longer than one specifier, for which
    // localDiscovery leaves room, is refused.
    if (!bytes || !spec || length != sizeof(linkSpec)) return false;
    memcpy(spec, bytes, sizeof *spec);
    uint32_t ip = spec->t.ip.ipAddress;
    return !loopbackOnly || ip == aLINK_LOOPBACK || (self != 0 && ip == self);
}

size_t aDiscovery_GetIPv4Interfaces(uint32_t* list, size_t maximum) {
    if (!list) return 0;
    ziflist_t* interfaces = ziflist_new();
    size_t count = 0;
    // A null list from ziflist_new skips the loop; addresses that do not parse are left out, and
    // listing stops at maximum.
    for (const char* name = interfaces ? ziflist_first(interfaces) : nullptr;
         name && count < maximum; name = ziflist_next(interfaces)) {
        uint32_t address = 0;
        if (aNet_ParseAddress(ziflist_address(interfaces), &address)) list[count++] = address;
    }
    ziflist_destroy(&interfaces);
    return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    if (!buffer || size < aNET_ADDRESS_TEXT) return 0;
    // Zeroing first keeps the text terminated; the length comes from strlen.
    memset(buffer, 0, size);
    return aNet_AddressText(address, buffer, size) ? strlen(buffer) : 0;
}

uint8_t aDiscovery_Enumerate_aLoomModules(aDiscoveryModuleFoundProc callback, void* context,
                                          uint32_t networkInterface) {
    if (!callback) return 0;
    bool local = networkInterface == 0 || networkInterface == aLINK_LOOPBACK;
    uint32_t interfaces[kMaxInterfaces];
    size_t count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    // A host without interfaces also falls back to local discovery, which accepts only specifiers
    // carrying 127.0.0.1.
    if (local || count == 0) {
        Search search(callback, context, true, 0);
        return localDiscovery(search);
    }
    char dotted[aNET_ADDRESS_TEXT];
    if (aDiscovery_ConvertIPv4Interface(networkInterface, dotted, sizeof dotted) == 0) return 0;
    // The interface lock is held through the whole beacon search, because CZMQ reads the setting
    // when the beacon is configured, and the previous value is put back afterwards; a refused
    // address answers 0 without taking the lock.
    if (!zBeaconInterface_backupSetAndLock(dotted)) return 0;
    uint8_t found = beaconDiscovery(callback, context);
    zBeaconInterface_restoreAndUnlock();
    return found;
}
