// Link - one packet link to a module: connection, UEI exchanges, packet log
#include "Link.h"
#include "aMisuse.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "LocklessQueue_SPSC.h"
#include "aHandles.h"
#include "aLink.h"
#include "aLinkShare.h"
#include "aLogger.h"
#include "aPacketDebug.h"
#include "aTime.h"
#include "aUEI.h"

namespace Pelmora::Corvane {

namespace {

// Caps the stored link name: the impl constructor keeps at most 1024 characters of it.
constexpr size_t kNameMax = 1024;
constexpr uint8_t kMaxSendPacketLength = aPACKET_MAX_DATA - 1; // the command takes one
// Value bytes per packet of a bytes send: 3 header bytes, 24 value bytes and 1 trailer byte fill
// the 28 data bytes a packet holds.
constexpr size_t kChunk = 24;
constexpr uint32_t kReplyTimeoutMs = 1000;
// Used instead of kReplyTimeoutMs when a bytes reply's capacity is above kLongReply.
constexpr uint32_t kLongReplyTimeoutMs = 4000;
constexpr size_t kLongReply = 1000;
// waitForLink polls up to 200 times, 10 ms apart, so a starting link gets about 2 s to reach
// LINK_RUNNING.
constexpr int kLinkWaitSteps = 200;
constexpr uint32_t kLinkWaitStepMs = 10;
// Capacity of the stream callback queue; a sample that finds it full is dropped.
constexpr uint16_t kAsyncQueueSize = 500;
// Records are at most 255 bytes: a smaller buffer would leave a long one stuck at the head.
constexpr size_t kLogRecordMax = 256;
// The pause sLogReader takes when no log record was waiting.
constexpr uint32_t kLogIdleMs = 5;
// What getStatus answers while no link is held.
constexpr int kNoLinkStatus = 8;

// Only one Link creates a link-table entry at a time.
std::mutex gLinkCreation;

// Every type from ALOOM through ALOOM_SERIAL, inclusive, is treated as a client of a link server.
bool isALOOM(uint32_t type) {
    return type >= ALOOM && type <= ALOOM_SERIAL;
}

// Module addresses must be nonzero and even: 2 passes, while 0 and 3 make exchangeCheck answer
// aErrPacket.
bool validModule(uint8_t module) {
    return module != 0 && (module & 1) == 0;
}

// Any packet without data bytes: the answer to an address query.
bool MatchMagic(const aPacket* packet, void*) {
    return packet->dataSize == 0;
}

// count leading data bytes to compare against bytes; a count of 0 lets any packet match.
struct CommandMatch {
    uint8_t count;
    const uint8_t* bytes;
};

// The size test comes first so memcmp never reads past a short packet's data.
bool sCommandFilter(const aPacket* packet, void* ref) {
    auto* m = static_cast<const CommandMatch*>(ref);
    return packet->dataSize >= m->count && memcmp(packet->data, m->bytes, m->count) == 0;
}

// Wants the first module of the wanted model (any model when it is 0).
bool cbModelCallback(const linkSpec* spec, bool* found, void* context) {
    // On entry the model field holds the wanted model; on a match the whole spec is copied over
    // it.
    linkSpec* wanted = static_cast<linkSpec*>(context);
    // Returning true keeps the enumeration going; returning false after the copy stops it at the
    // first match.
    if (wanted->model != 0 && spec->model != wanted->model) return true;
    *wanted = *spec;
    *found = true;
    return false;
}

// One line per record of the link's packet log, on the logger thread.
void sLogReader(aFileRef file, uint32_t linkId) {
    uint8_t direction = 0, buffer[kLogRecordMax];
    // length goes in as the buffer's capacity.
    size_t length = sizeof buffer;
    // One record per call; the idle sleep paces the next call when no record was there.
    if (aLink_PacketDebug_Read(linkId, &direction, &length, buffer) == aErrNone)
        aPacketLog_WriteLine(file, direction, length, buffer);
    else
        aTime_MSSleep(kLogIdleMs);
}

// The cached value of one stream key: the reader filter sets fresh and lastValue, and
// getStreamValue clears fresh.
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;
    StreamCallback callback;
    void* context = nullptr;
    uint32_t lastValue = 0;
};

// An item of the callback queue; the worker calls callback, then destroys packet.
struct asyncPacket {
    StreamCallback callback;
    void* context = nullptr;
    aPacket* packet = nullptr; // a private copy, destroyed after the callback
};

// The sample a stream packet carries, and its sub-index; false for anything else.
bool streamSample(const aPacket* p, uint8_t* subindex, uint32_t* value) {
    static const uint8_t kSizes[8] = {0, 14, 15, 17, 0, 15, 16, 18};
    uint8_t type = p->data[3];
    // Only types 1 to 7 with a nonzero size entry are samples, and the packet's size must equal
    // that entry exactly.
    if (type == 0 || type > 7 || kSizes[type] == 0 || p->dataSize != kSizes[type]) return false;
    // Types 5 to 7 carry a subindex in data[4], which shifts the value one byte later, from
    // data+12 to data+13.
    bool sub = type >= 5;
    *subindex = sub ? p->data[4] : 0;
    const uint8_t* v = p->data + (sub ? 13 : 12);
    // Subtracting 4 maps the subindex types onto 1 to 3: 1 takes one byte, 2 a short, the rest an
    // int; type 6, for example, reads a short at data+13.
    switch (sub ? type - 4 : type) {
    case 1:
        *value = v[0];
        break;
    case 2:
        *value = aUEI_RetrieveShort(v);
        break;
    default:
        *value = aUEI_RetrieveInt(v);
    }
    return true;
}

} // namespace

struct Link::impl {
    Link* owner;
    // 0 while no link is held; connect and connectThroughLinkModule refuse to run while it is set.
    uint32_t linkRef = 0;
    aLoggerPtr packetLogger;
    // Lets enablePacketLog tell whether the existing logger reads the current link.
    uint32_t loggerLinkRef = 0; // the link the logger reads
    aLoomConfig config;
    // Keyed by createStreamKey; the reader-thread filter and caller threads both reach it, always
    // under cacheMutex.
    std::map<uint64_t, StreamEntry> streamCache;
    std::thread asyncWorker;
    // Filled by streamFilter on the reader thread and emptied by asyncWork, plus the final drain
    // in installStreamFilter after the worker is joined.
    LocklessQueue_SPSC<asyncPacket> asyncQueue{kAsyncQueueSize};
    // Set to stop asyncWork; a promise can be fulfilled once, so installStreamFilter replaces it
    // after each stop.
    std::promise<void> stopSignal;
    std::mutex cacheMutex;
    std::string name;
    aLinkSpecPtr specifier;

    // A null name leaves the name empty.
    impl(Link* o, const char* n) : owner(o), name(n ? n : "", n ? strnlen(n, kNameMax) : 0) {}

    bool connected() const { return linkRef != 0 && aLink_GetStatus(linkRef) == LINK_RUNNING; }

    // Connection is checked before the address, so a bad address on a dead link answers
    // aErrConnection.
    aErr exchangeCheck(uint8_t module) const {
        if (!connected()) return aErrConnection;
        return validModule(module) ? aErrNone : aErrPacket;
    }

    // setLinkSpecifier reads a null specifier after this as aErrMemory.
    void setSpecifier(const linkSpec& spec) { specifier.reset(aLinkSpec_Copy(&spec)); }

    aErr linkCreateHelper();
    aErr waitForLink(int steps);
    aErr connectHelper();
    aErr discoveryAndConnectHelper(linkType type, uint32_t serial, uint8_t model);
    aErr put(uint8_t module, const uint8_t* data, uint8_t length);
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    void asyncWork(std::future<void> stop);
    static bool streamFilter(const aPacket* packet, void* ref);
};

// Answers aErrNone even when no link was made; connectHelper turns a linkRef left at 0 into
// aErrConnection.
aErr Link::impl::linkCreateHelper() {
    std::lock_guard<std::mutex> creating(gLinkCreation);
    const linkSpec& s = *specifier;
    switch (s.type) {
    case USB:
        linkRef = aLink_CreateUSB(s.serialNumber);
        break;
    case TCPIP:
        linkRef = aLink_CreateTCPIP(s.serialNumber, s.t.ip.ipAddress, uint16_t(s.t.ip.ipPort));
        break;
    case SERIAL: {
        // One byte longer than the field and zero-filled, so the port name is terminated even when
        // it fills the field.
        char port[sizeof s.t.serial.portName + 1] = {};
        memcpy(port, s.t.serial.portName, sizeof s.t.serial.portName);
        linkRef = aLink_CreateSerial(s.serialNumber, port, s.t.serial.baudRate);
        break;
    }
    default:
        // Types outside USB, TCP/IP, serial and the server-client range answer aErrMode; client
        // types need config.enabled.
        if (!isALOOM(s.type)) return aErrMode;
        if (!config.enabled) return aErrConfiguration;
        // The current linkRef is passed on: 0 after connect, the router's reference after
        // connectThroughLinkModule.
        linkRef =
            config.keys.serverPublic[0] && !linkRef
                ? aLink_CreateSecureClient(s.t.ip.ipAddress, uint16_t(s.t.ip.ipPort), &config.keys)
                : aLink_CreateClient(s.t.ip.ipAddress, uint16_t(s.t.ip.ipPort), linkRef);
    }
    // Only directly made links are wrapped; a client link is never put behind another server.
    if (linkRef && !isALOOM(s.type) && config.enabled) {
        // Shared: this link and every other program reach the module through a server.
        aLinkRef client = aLink_CreateServer(linkRef, &config.assignedPort,
                                             &config.networkInterface, config.localOnly);
        // When the server cannot be made the underlying link is destroyed and linkRef becomes 0,
        // which connectHelper reports as aErrConnection.
        if (!client) aLink_Destroy(&linkRef);
        linkRef = client;
    }
    return aErrNone;
}

// Maps the engine status to an answer: running at once is aErrNone, the transitional states are
// polled for up to steps tries, stopping is aErrBusy, the failure states are aErrConnection and
// any other status is aErrDuplicate.
aErr Link::impl::waitForLink(int steps) {
    int status = aLink_GetStatus(linkRef);
    if (status == LINK_RUNNING) return aErrNone;
    switch (status) {
    case LINK_STOPPED:
    case LINK_STARTING:
    case LINK_SYNCING:
        for (int i = 0; i < steps && status != LINK_RUNNING; i++) {
            aTime_MSSleep(kLinkWaitStepMs);
            status = aLink_GetStatus(linkRef);
        }
        return status == LINK_RUNNING ? aErrNone : aErrConnection;
    case LINK_STOPPING:
        return aErrBusy;
    case LINK_NO_STREAM:
    case LINK_IO_ERROR:
    case LINK_PACKET_ERROR:
        return aErrConnection;
    default:
        return aErrDuplicate;
    }
}

// A specifier must be stored first; creation errors pass through, and a missing link answers
// aErrConnection before any wait.
aErr Link::impl::connectHelper() {
    if (!specifier) return aErrConfiguration;
    aErr err = linkCreateHelper();
    if (err != aErrNone) return err;
    if (!linkRef) return aErrConnection;
    return waitForLink(kLinkWaitSteps);
}

// A nonzero serial looks up that module; serial 0 enumerates for the first module of the wanted
// model, and a count of 0 destroys the spec so the answer is aErrNotFound.
aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serial, uint8_t model) {
    linkSpec* spec = nullptr;
    if (serial != 0) {
        spec = aDiscovery_FindModule(type, serial, config.networkInterface);
    } else if ((spec = aLinkSpec_Create(type)) != nullptr) {
        spec->model = model;
        if (aDiscovery_EnumerateModules(type, cbModelCallback, spec, config.networkInterface) == 0)
            aLinkSpec_Destroy(&spec);
    }
    if (!spec) return aErrNotFound;
    // The spec is copied into the specifier and the discovered one destroyed; connecting goes
    // through owner->connect, so a link already held answers aErrConnection.
    setSpecifier(*spec);
    aLinkSpec_Destroy(&spec);
    return owner->connect();
}

// The packet only lives for the put: it is destroyed here whatever the put answered.
aErr Link::impl::put(uint8_t module, const uint8_t* data, uint8_t length) {
    aPacket* packet = aPacket_CreateWithData(module, length, data);
    if (!packet) return aErrResource;
    aErr err = aLink_PutPacket(linkRef, packet);
    aPacket_Destroy(&packet);
    return err;
}

// The queue item owns a copy of the packet, since the reader's packet is not kept past the filter.
void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
    asyncPacket a{entry.callback, entry.context, aPacket_Copy(packet)};
    if (!a.packet) return;
    if (!asyncQueue.push(a)) aPacket_Destroy(&a.packet); // full: the sample is dropped
}

// Checks the stop signal about every millisecond, then hands every queued sample to its callback;
// items still queued when it stops are destroyed by installStreamFilter.
void Link::impl::asyncWork(std::future<void> stop) {
    for (;;) {
        if (stop.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return;
        asyncPacket a;
        while (asyncQueue.pop(a)) {
            a.callback(a.packet, a.context);
            aPacket_Destroy(&a.packet);
        }
        aTime_MSSleep(1);
    }
}

// On the engine's reader thread: takes the stream packets the cache knows.
bool Link::impl::streamFilter(const aPacket* packet, void* ref) {
    // Answers true only for a stream sample whose key has a cache entry; the option is masked to 6
    // bits and the index to 5, matching the specifier's index bits.
    auto* self = static_cast<impl*>(ref);
    uint8_t subindex = 0;
    uint32_t value = 0;
    if (!aUEI_isStreamPacket(packet) || !streamSample(packet, &subindex, &value)) return false;
    uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & 0x3F,
                                   packet->data[2] & 0x1F, subindex);
    // Held while the entry is updated and queued, the same lock getStreamValue and
    // registerStreamCallback take.
    std::lock_guard<std::mutex> g(self->cacheMutex);
    auto e = self->streamCache.find(key);
    if (e == self->streamCache.end()) return false;
    e->second.lastValue = value;
    e->second.fresh = true;
    if (e->second.callback) self->queueAsyncCallback(e->second, packet);
    return true;
}

// ---- Construction and configuration -------------------------------------------------------

Link::Link(const char* name) : p(std::make_unique<impl>(this, name)) {}

Link::Link(linkSpec spec, const char* name) : Link(name) {
    p->setSpecifier(spec);
}

// The stream filter comes off first so the worker is joined before impl, which it uses, is
// destroyed after this body.
Link::~Link() {
    installStreamFilter(false);
    if (p->linkRef) aLink_Destroy(&p->linkRef);
    p->specifier.reset();
    p->packetLogger.reset();
}

aErr Link::getConfig(aLoomConfig* out) const {
    if (aMISUSE(!out)) return aErrParam;
    *out = p->config;
    return aErrNone;
}

aErr Link::setConfig(aLoomConfig config) {
    if (isConnected()) return aErrMode;
    p->config = config;
    return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* out) const {
    if (!p->specifier) return aErrNotFound;
    if (aMISUSE(!out)) return aErrParam;
    *out = *p->specifier;
    return aErrNone;
}

// Refused while connected, so the specifier of a running link never changes under it.
aErr Link::setLinkSpecifier(linkSpec spec) {
    if (isConnected()) return aErrBusy;
    p->setSpecifier(spec);
    return p->specifier ? aErrNone : aErrMemory;
}

const char* Link::getName() const {
    return p->name.c_str();
}

// ---- Connection ----------------------------------------------------------------------------

linkType Link::fallbackType(linkType type, aErr result, const aLoomConfig& config) {
    // Only connection, not-found and initialization failures retry, and only when config.fallback
    // is set: USB or TCP/IP with aErrNotFound, for example, retries as ALOOM, a client type
    // retries as USB, and serial gets no retry.
    bool retryable =
        result == aErrConnection || result == aErrNotFound || result == aErrInitialization;
    if (!retryable || !config.fallback) return INVALID;
    if (type == USB || type == TCPIP) return ALOOM;
    return isALOOM(type) ? USB : INVALID;
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    aErr result = p->discoveryAndConnectHelper(type, serialNumber, model);
    // One retry at most; its result replaces the first.
    linkType alternate = fallbackType(type, result, p->config);
    if (alternate == INVALID) return result;
    return p->discoveryAndConnectHelper(alternate, serialNumber, model);
}

aErr Link::connect() {
    if (p->linkRef) return aErrConnection;
    return p->connectHelper();
}

// Borrows the router's reference so connectHelper runs against it.
aErr Link::connectThroughLinkModule(Link& router) {
    if (!router.p->linkRef) return aErrInitialization;
    if (p->linkRef) return aErrConnection;
    p->linkRef = router.p->linkRef;
    aErr err = p->connectHelper();
    // The router's reference was only lent unless the engine counted us as a user.
    if (err != aErrNone && p->linkRef == router.p->linkRef && aLink_GetUseCount(p->linkRef) < 2)
        p->linkRef = 0;
    return err;
}

bool Link::isConnected() const {
    return p->connected();
}

int Link::getStatus() const {
    return p->linkRef ? aLink_GetStatus(p->linkRef) : kNoLinkStatus;
}

aErr Link::disconnect() {
    if (p->linkRef) aLink_Destroy(&p->linkRef);
    return aErrNone;
}

aErr Link::reset() {
    aLink_Reset(p->linkRef);
    return aErrNone;
}

// ---- Exchanges -----------------------------------------------------------------------------

aErr Link::getModuleAddress(uint8_t* address) {
    // *address is zeroed first, so any failure leaves 0 in it.
    if (aMISUSE(!address)) return aErrParam;
    *address = 0;
    if (!isConnected()) return aErrNotReady;
    // Gives the zero-length put a valid pointer.
    const uint8_t none = 0;
    // An empty packet to the magic address; the first reply without data bytes carries the
    // module's address.
    aErr err = p->put(aLINK_MAGIC_ADDRESS, &none, 0);
    if (err != aErrNone) return err;
    aPacket* reply = aLink_AwaitFirst(p->linkRef, MatchMagic, nullptr, kReplyTimeoutMs);
    if (!reply) return aErrNotReady;
    *address = reply->address;
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::sendUEI(uei request) {
    aErr err = p->exchangeCheck(request.module);
    if (err != aErrNone) return err;
    // Header bytes command, option and specifier, then the value: no value sends 3 bytes, a byte
    // 4, a short 5 and an int 7.
    uint8_t data[aPACKET_MAX_DATA] = {request.command, request.option, request.specifier};
    switch (request.type) {
    case ueiTypeNone:
        return p->put(request.module, data, 3);
    case ueiTypeByte:
        data[3] = request.v.byteVal;
        return p->put(request.module, data, 4);
    case ueiTypeShort:
        aUEI_StoreShort(data + 3, request.v.shortVal);
        return p->put(request.module, data, 5);
    case ueiTypeInt:
        aUEI_StoreInt(data + 3, request.v.intVal);
        return p->put(request.module, data, 7);
    case ueiTypeBytes:
        break;
    default:
        return aErrParam; // no encoding: nothing is sent
    }
    if (aMISUSE(request.length > 0 && !request.v.bytes)) return aErrParam;
    // Bytes go out in chunks of up to 24 with a trailer whose bit 7 marks more to come and whose
    // low 7 bits count packets, wrapping at 128; 50 bytes, for example, go as 24, 24 and 2 with
    // trailers 0x80, 0x81 and 0x02.
    size_t offset = 0;
    uint8_t counter = 0;
    // The do-while sends one packet even for a zero length: trailer 0x00 and no value bytes.
    do {
        size_t chunk = std::min(kChunk, request.length - offset);
        if (chunk) memcpy(data + 3, request.v.bytes + offset, chunk);
        offset += chunk;
        bool more = offset < request.length;
        data[3 + chunk] = uint8_t((more ? 0x80 : 0) | (counter & 0x7F));
        counter = uint8_t((counter + 1) & 0x7F);
        err = p->put(request.module, data, uint8_t(chunk + 4));
    } while (err == aErrNone && offset < request.length);
    return err;
}

// The subindex takes data[3] and shifts each value one byte later; a bytes value answers
// aErrParam.
aErr Link::sendUEI(uei request, uint8_t subindex) {
    aErr err = p->exchangeCheck(request.module);
    if (err != aErrNone) return err;
    uint8_t data[aPACKET_MAX_DATA] = {request.command, request.option, request.specifier, subindex};
    switch (request.type) {
    case ueiTypeNone:
        return p->put(request.module, data, 4);
    case ueiTypeByte:
        data[4] = request.v.byteVal;
        return p->put(request.module, data, 5);
    case ueiTypeShort:
        aUEI_StoreShort(data + 4, request.v.shortVal);
        return p->put(request.module, data, 6);
    case ueiTypeInt:
        aUEI_StoreInt(data + 4, request.v.intVal);
        return p->put(request.module, data, 8);
    default:
        return aErrParam;
    }
}

bool Link::UEIFilter(const aPacket* packet, void* context) {
    uei* u = static_cast<uei*>(context);
    const uint8_t* d = packet->data;
    // A reply must match module, command, option and the index bits of the specifier, and carry
    // more than the 2 leading bytes.
    if (packet->address != u->module || packet->dataSize <= 2 || d[0] != u->command ||
        d[1] != u->option || (d[2] & 0x1F) != (u->specifier & 0x1F))
        return false;
    // An error reply keeps its specifier, error bit included, and its code in byteVal; type is
    // left as it was.
    if (d[2] & 0x80) {
        u->specifier = d[2];
        u->v.byteVal = packet->dataSize > 3 ? d[3] : 0;
        return true;
    }
    // Sizes 3, 4, 5 and 7 set the type and value; any other size is still taken, with the uei left
    // unchanged.
    switch (packet->dataSize) {
    case 3:
        u->type = ueiTypeNone;
        break;
    case 4:
        u->type = ueiTypeByte;
        u->v.byteVal = d[3];
        break;
    case 5:
        u->type = ueiTypeShort;
        u->v.shortVal = aUEI_RetrieveShort(d + 3);
        break;
    case 7:
        u->type = ueiTypeInt;
        u->v.intVal = aUEI_RetrieveInt(d + 3);
        break;
    default:
        break;
    }
    return true;
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                      uei* reply) {
    return receiveUEI(module, command, option, specifier, reply, UEIFilter);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                      uei* reply, aPacketFilterProc filter) {
    if (aMISUSE(!reply || !filter)) return aErrParam;
    aErr err = p->exchangeCheck(module);
    if (err != aErrNone) return err;
    // The address fields are filled before the wait so the filter matches on them; type and length
    // are kept and choose the timeout.
    reply->module = module;
    reply->command = command;
    reply->option = option;
    reply->specifier = specifier;
    uint32_t timeout = reply->type == ueiTypeBytes && reply->length > kLongReply
                           ? kLongReplyTimeoutMs
                           : kReplyTimeoutMs;
    aPacket* packet = aLink_AwaitFirst(p->linkRef, filter, reply, timeout);
    if (!packet) return aErrTimeout;
    // Only the decoded uei is the result; the packet itself is destroyed.
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    aErr err = p->exchangeCheck(module);
    if (err != aErrNone) return err;
    uei match;
    match.module = module;
    match.command = command;
    match.option = option;
    match.specifier = index;
    // The filter writes into match for each packet it drops; only the index bits of index are
    // compared.
    aLink_DrainPackets(p->linkRef, UEIFilter, &match);
    return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
    // The length is checked before the pointer, so an overlong length answers aErrParam even with
    // data null.
    if (length > kMaxSendPacketLength) return aErrParam;
    if (aMISUSE(length > 0 && !data)) return aErrParam;
    aErr err = p->exchangeCheck(module);
    if (err != aErrNone) return err;
    uint8_t bytes[aPACKET_MAX_DATA] = {command};
    // The command byte goes first, so length+1 data bytes go out, 28 at most.
    if (length) memcpy(bytes + 1, data, length);
    p->put(module, bytes, uint8_t(length + 1));
    return aErrNone;
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data) {
    if (aMISUSE(!length || !data || (*length > 0 && !match))) return aErrParam;
    aErr err = p->exchangeCheck(module);
    if (err != aErrNone) return err;
    // *length is both the count of bytes to match and, on success, the packet's data length; 0
    // lets any packet match.
    CommandMatch m{*length, match};
    aPacket* packet = aLink_AwaitFirst(p->linkRef, sCommandFilter, &m, kReplyTimeoutMs);
    if (!packet) return aErrTimeout;
    *length = packet->dataSize;
    memcpy(data, packet->data, packet->dataSize);
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::enablePooledPackets(bool on) {
    return aLink_EnablePooledPackets(p->linkRef, on);
}

// ---- Packet log ----------------------------------------------------------------------------

aErr Link::enablePacketLog(const char* fileName) {
    if (!p->linkRef) return aErrConfiguration;
    aErr err = aLink_PacketDebug_Enable(p->linkRef);
    if (err != aErrNone) return err;
    // A logger made for an earlier connection reads the wrong link.
    if (p->packetLogger && p->loggerLinkRef != p->linkRef) p->packetLogger.reset();
    if (!p->packetLogger) {
        p->packetLogger.reset(aLogger_Create(p->linkRef, sLogReader, fileName));
        if (!p->packetLogger) return aErrResource;
        p->loggerLinkRef = p->linkRef;
    }
    err = aLogger_Enable(p->packetLogger.get());
    if (err != aErrNone) return err;
    // sizeof includes the terminating zero, so the record carries 6 bytes.
    static const char kStart[] = "START";
    return aLink_PacketDebug_Write(p->linkRef, aPACKETLOG_TEXT, sizeof kStart,
                                   reinterpret_cast<const uint8_t*>(kStart));
}

aErr Link::disablePacketLog() {
    if (!p->linkRef) return aErrConfiguration;
    // The logger is only disabled, kept for a later enable on the same link.
    aErr err = aLink_PacketDebug_Disable(p->linkRef);
    if (p->packetLogger) aLogger_Disable(p->packetLogger.get());
    return err;
}

// ---- Stream value cache --------------------------------------------------------------------

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    // Bits 32 to 39 hold the subindex, 24 to 31 the module, 16 to 23 the command, 8 to 15 the
    // option and 0 to 7 the index: module 2, command 8, option 1, index 0, subindex 0 gives
    // 0x02080100.
    return uint64_t(subindex) << 32 | uint64_t(module) << 24 | uint64_t(command) << 16 |
           uint64_t(option) << 8 | index;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
    if (aMISUSE(!value)) return aErrParam;
    std::lock_guard<std::mutex> g(p->cacheMutex);
    auto e = p->streamCache.find(createStreamKey(module, command, option, index, subindex));
    if (e == p->streamCache.end()) return aErrNotFound;
    *value = e->second.lastValue;
    if (!e->second.fresh) return aErrStreamStale;
    e->second.fresh = false;
    return aErrNone;
}

aErr Link::registerStreamCallback(uint64_t key, StreamCallback callback, void* context) {
    std::lock_guard<std::mutex> g(p->cacheMutex);
    // operator[] creates the entry when missing; an existing entry keeps its value and freshness,
    // and only its callback and context are replaced.
    StreamEntry& e = p->streamCache[key];
    e.key = key;
    e.callback = std::move(callback);
    e.context = context;
    return aErrNone;
}

aErr Link::installStreamFilter(bool on) {
    if (on) {
        aErr err = aLink_InstallUserPacketFilter(p->linkRef, impl::streamFilter, p.get());
        // A failed install starts no worker, and a worker already running is not started twice.
        if (err != aErrNone || p->asyncWorker.joinable()) return err;
        p->asyncWorker = std::thread(&impl::asyncWork, p.get(), p->stopSignal.get_future());
        return aErrNone;
    }
    // Once the filter is gone the reader queues nothing more.
    if (p->linkRef) aLink_InstallUserPacketFilter(p->linkRef, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> g(p->cacheMutex);
        p->streamCache.clear();
    }
    if (p->asyncWorker.joinable()) {
        p->stopSignal.set_value();
        // Joined, not left running: it uses this object, which may be going away.
        p->asyncWorker.join();
        p->stopSignal = std::promise<void>();
    }
    // Destroys the packet copies the worker never reached.
    asyncPacket left;
    while (p->asyncQueue.pop(left))
        aPacket_Destroy(&left.packet);
    return aErrNone;
}

} // namespace Pelmora::Corvane
