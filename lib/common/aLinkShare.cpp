// aLinkShare - one link per module however often it is opened, link servers on links, and
// client links to link servers
#include "aLinkShare.h"
#include "aMisuse.h"

#include <functional>
#include <map>
#include <mutex>

#include "aServer.h"
#include "aStreamClient.h"
#include "aStreamSerial.h"
#include "aStreamSocket.h"
#include "aStreamUSB.h"
#include "aTime.h"

namespace {

constexpr uint32_t kNoIdent = 0xFFFFFFFF; // ident0 of a caller's-stream link

// Who uses a link, by its id: an entry from its creation until its last user destroys it.
struct Share {
    int16_t useCount = 0;
    aServerRef server = nullptr; // serving this link to clients, owned
};

// Guards the shares; never held while the link table's lock or a link's own are.
std::mutex gShareLock;
std::map<aLinkRef, Share> gShares;

// Creating links one at a time keeps two callers from opening the same module twice.
std::mutex gCreateLock;

// Opens a link in the table and gives it its first user; 0 on failure.
aLinkRef adopt(int type, uint32_t i0, uint32_t i1, uint32_t i2, aStreamRef stream, bool sync,
               bool callersStream) {
    aLinkRef id = aLink_Open(type, i0, i1, i2, stream, sync, callersStream);
    if (!id) return 0;
    try {
        std::lock_guard<std::mutex> lock(gShareLock);
        gShares[id].useCount = 1;
    } catch (...) {
        aLink_Close(id);
        return 0;
    }
    return id;
}

using Opener = std::function<aErr(aStreamRef*)>;

// Shares the module's link when the table has one, else opens a stream and adopts it.
aLinkRef createShared(int type, uint32_t i0, const uint32_t* i1, const uint32_t* i2,
                      bool refuseServed, bool sync, const Opener& open) {
    std::lock_guard<std::mutex> creating(gCreateLock);
    if (aLinkRef id = aLink_Find(type, i0, i1, i2)) {
        std::lock_guard<std::mutex> lock(gShareLock);
        auto it = gShares.find(id);
        // Not there: its last user is destroying it, and the module is opened afresh.
        if (it != gShares.end()) {
            // A served module is reached through a client link only.
            if (refuseServed && it->second.server) return 0;
            it->second.useCount++;
            return id;
        }
    }
    aStreamRef stream = nullptr;
    if (open(&stream) != aErrNone || !stream) return 0;
    return adopt(type, i0, i1 ? *i1 : 0, i2 ? *i2 : 0, stream, sync, false);
}

} // namespace

aLinkRef aLink_CreateUSB(uint32_t serialNumber) {
    return createShared(aLINK_TYPE_USB, serialNumber, nullptr, nullptr, true, true,
                        [&](aStreamRef* s) { return aStream_CreateUSB(serialNumber, s); });
}

aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
    const uint32_t wide = port;
    return createShared(aLINK_TYPE_TCPIP, serialNumber, &address, &wide, true, false,
                        [&](aStreamRef* s) { return aStream_CreateSocket(address, port, s); });
}

aLinkRef aLink_CreateSerial(uint32_t serialNumber, const char* portPath, uint32_t baud) {
    return createShared(
        aLINK_TYPE_SERIAL, serialNumber, nullptr, nullptr, false, false, [&](aStreamRef* s) {
            int index = aStreamSerial_BaudIndex(baud);
            if (index < 0 || !portPath) return aErrParam;
            return aStream_CreateSerial_Packetized(portPath, uint32_t(index), false, 0, 0, s);
        });
}

aLinkRef aLink_Create(aStreamRef stream) {
    if (!stream) return 0;
    std::lock_guard<std::mutex> creating(gCreateLock);
    return adopt(aLINK_TYPE_STREAM, kNoIdent, 0, 0, stream, false, true);
}

namespace {

uint32_t gClientSequence = 0; // guarded by gCreateLock

constexpr int kServerQueryAttempts = 5;
constexpr uint32_t kServerQueryPauseMs = 10;
constexpr uint32_t kServerQueryWaitMs = 1000;
// System entity: get of the model option, index 0.
const uint8_t kModelQuery[3] = {3, 0x48, 0x20};

aErr sendThrough(aLinkRef id, uint8_t address, uint8_t length, const uint8_t* data) {
    aPacket* p = aPacket_CreateWithData(address, length, data);
    if (!p) return aErrMemory;
    aErr err = aLink_PutPacket(id, p);
    aPacket_Destroy(&p);
    return err;
}

bool emptyPacket(const aPacket* p, void*) {
    return p->dataSize == 0 && p->address != 0;
}

bool modelReply(const aPacket* p, void* address) {
    return p->address == *static_cast<const uint8_t*>(address) && p->dataSize == 4 &&
           p->data[0] == kModelQuery[0];
}

// Asks the module behind a new server for its address and model, which the server
// advertises. The process reaches its own server's module directly, taking turns with
// the server's worker.
aErr queryModule(aLinkRef device, aServerRef server) {
    const uint8_t none = 0;
    aErr err = sendThrough(device, aLINK_MAGIC_ADDRESS, 0, &none);
    aPacket* p = err == aErrNone
                     ? aLink_AwaitFirst(device, emptyPacket, nullptr, kServerQueryWaitMs)
                     : nullptr;
    uint8_t address = p ? p->address : 0;
    if (!p && err == aErrNone) err = aErrTimeout;
    aPacket_Destroy(&p);
    aServer_SetModuleAddress(server, address);
    if (err == aErrNone) err = sendThrough(device, address, sizeof kModelQuery, kModelQuery);
    if (err == aErrNone) {
        p = aLink_AwaitFirst(device, modelReply, &address, kServerQueryWaitMs);
        if (p)
            aServer_SetModel(server, p->data[3]);
        else
            err = aErrTimeout;
        aPacket_Destroy(&p);
    }
    return err;
}

aLinkRef shareClient(aLinkRef ref) {
    std::lock_guard<std::mutex> lock(gShareLock);
    auto it = gShares.find(ref);
    if (it == gShares.end()) return 0;
    it->second.useCount++;
    return ref;
}

} // namespace

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef ref) {
    return ref ? shareClient(ref) : aLink_CreateSecureClient(address, port, nullptr);
}

aLinkRef aLink_CreateSecureClient(uint32_t address, uint16_t port, const aCurveClientKeys* keys) {
    std::lock_guard<std::mutex> creating(gCreateLock);
    aStreamRef stream = nullptr;
    if (aStream_CreateSecureClient(address, port, keys, &stream) != aErrNone) return 0;
    return adopt(aLINK_TYPE_CLIENT, address, port, gClientSequence++, stream, false, false);
}

namespace {

// The server already serving the device link (null when none yet); false when the
// link is not one of ours.
bool currentServer(aLinkRef deviceId, aServerRef* server) {
    std::lock_guard<std::mutex> lock(gShareLock);
    auto it = gShares.find(deviceId);
    if (it == gShares.end()) return false;
    *server = it->second.server;
    return true;
}

// Makes and starts a server for the device link and hands it to the link's share; null
// when it could not be made, did not start, or the link went or gained a server meanwhile.
aServerRef startServer(aLinkRef deviceId, uint32_t interfaceAddress, bool localOnly,
                       const aCurveServerKeys* keys) {
    aServerRef server = aServer_Create(deviceId, interfaceAddress, localOnly);
    if (!server) return nullptr;
    aErr err = keys ? aServer_RequireCurve(server, keys) : aErrNone;
    if (err == aErrNone) err = aServer_Start(server);
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(gShareLock);
        auto it = gShares.find(deviceId);
        if (it != gShares.end() && !it->second.server) {
            it->second.server = server;
            kept = true;
        }
    }
    if (!kept) aServer_Destroy(&server);
    // A server that did not start stays with the device link and goes with it.
    return kept && err == aErrNone ? server : nullptr;
}

// The module answers through the server within a few attempts.
aErr awaitModule(aLinkRef deviceId, aServerRef server) {
    aErr err = aErrTimeout;
    for (int attempt = 0; attempt < kServerQueryAttempts && err != aErrNone; attempt++) {
        if (attempt) aTime_MSSleep(kServerQueryPauseMs);
        err = queryModule(deviceId, server);
    }
    return err;
}

aLinkRef createServer(aLinkRef deviceId, uint16_t* port, uint32_t* interfaceAddress, bool localOnly,
                      const aCurveServerKeys* keys) {
    if (!port || !interfaceAddress) return 0;
    aServerRef server = nullptr;
    if (!currentServer(deviceId, &server)) return 0;
    if (!server) server = startServer(deviceId, *interfaceAddress, localOnly, keys);
    if (!server) return 0;
    uint32_t address = 0;
    aServer_GetPort(server, port);
    aServer_GetInterface(server, &address);
    // On failure the caller still holds the device link and releases it.
    if (awaitModule(deviceId, server) != aErrNone) return 0;
    *interfaceAddress = address;
    // The caller's use of the device link goes on as its use of the server's module.
    return deviceId;
}

} // namespace

aLinkRef aLink_CreateServer(aLinkRef deviceId, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly) {
    return createServer(deviceId, port, interfaceAddress, localOnly, nullptr);
}

aLinkRef aLink_CreateSecureServer(aLinkRef deviceId, uint16_t* port, uint32_t* interfaceAddress,
                                  const aCurveServerKeys* keys) {
    return keys ? createServer(deviceId, port, interfaceAddress, false, keys) : 0;
}

aErr aLink_Destroy(aLinkRef* id) {
    if (aMISUSE(!id)) return aErrParam;
    aLinkRef ref = *id;
    *id = 0;
    Share gone;
    {
        std::lock_guard<std::mutex> lock(gShareLock);
        auto it = gShares.find(ref);
        if (it == gShares.end()) return aErrParam;
        if (--it->second.useCount > 0) return aErrNone;
        gone = it->second;
        gShares.erase(it);
    }
    // The link stops first; its server then finds it gone.
    aErr result = aLink_Close(ref);
    if (gone.server) aServer_Destroy(&gone.server);
    return result == aErrParam ? aErrUnknown : result;
}

int aLink_GetUseCount(aLinkRef id) {
    std::lock_guard<std::mutex> lock(gShareLock);
    auto it = gShares.find(id);
    return it == gShares.end() ? 0 : it->second.useCount;
}
