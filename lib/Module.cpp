// Module - one module on the packet protocol: its link, its address and direct queries
#include "Module.h"
#include "aMisuse.h"

#include <cstring>

#include "aByteOrder.h"
#include "aProtocol.h"
#include "aTime.h"

namespace Pelmora::Corvane {

namespace {

// Each address query is retried only while the link answers aErrNotReady, with a 5 ms sleep after
// each such answer, so a silent module costs four queries and about 20 ms of sleeping.
constexpr int kAddressTries = 4;
constexpr int kAddressRetryMs = 5;
// Answered by getStatus in place of a link status when the module has no link.
constexpr int kNoLinkStatus = 8;
constexpr uint8_t kMaxEcho = 27; // one packet: the command and 27 bytes

} // namespace

// Delegates with networking on, so every direct connection ends with the address query.
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool autoNetworking, uint8_t model)
    : link(std::make_unique<Link>("Link")), address(address), networking(autoNetworking),
      model(model) {}

Module::~Module() = default;

// ---- Connection ----------------------------------------------------------------------------

// Asks the module which address answers on this link. A silent module leaves the link up
// but the caller learns of it: the last try's result is answered.
aErr Module::autoNetwork() {
    // With networking off, for example after connectThroughLinkModule, connecting never queries,
    // and the address stays whatever the caller set.
    if (!networking || !link) return aErrNone;
    aErr err = aErrNotReady;
    uint8_t found = 0;
    // Trace: NotReady, NotReady, None stops after the third query. Any other error ends the loop
    // at once, without retrying.
    for (int i = 0; i < kAddressTries; i++) {
        err = link->getModuleAddress(&found);
        if (err != aErrNotReady) break;
        aTime_MSSleep(kAddressRetryMs);
    }
    // A reply of address 0 is ignored, so the constructor's or caller's address stays in place.
    if (err == aErrNone && found != 0) address = found;
    // The link stays connected whatever this answers, so a caller seeing aErrNotReady after a
    // connect may still call disconnect.
    return err;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
    if (!link) return aErrInitialization;
    // Only connect demands a real serial number; discoverAndConnect passes 0 on to the link
    // together with the model.
    if (serialNumber == 0) return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (!link) return aErrInitialization;
    aErr err = link->discoverAndConnect(type, serialNumber, model);
    // The address query runs only after the link itself reports success; a link error is answered
    // unchanged.
    return err == aErrNone ? autoNetwork() : err;
}

aErr Module::connectFromSpec(linkSpec spec) {
    if (!link) return aErrInitialization;
    // The specifier is not replaced under a live connection.
    if (link->isConnected()) return aErrBusy;
    aErr err = link->setLinkSpecifier(spec);
    // The link is connected only when the new specifier was accepted.
    if (err == aErrNone) err = link->connect();
    return err == aErrNone ? autoNetwork() : err;
}

aErr Module::reconnect() {
    if (!link) return aErrInitialization;
    aErr err = link->connect();
    return err == aErrNone ? autoNetwork() : err;
}

aErr Module::connectThroughLinkModule(Module* router) {
    if (!link) return aErrInitialization;
    // This answers success before looking at the router, so a null router is not reported here.
    if (link->isConnected()) return aErrNone;
    if (!router || !router->link) return aErrInitialization;
    linkSpec spec;
    aErr err = router->getLinkSpecifier(&spec);
    if (err != aErrNone) return err;
    // The router link's configuration is copied onto this link before the specifier is set, and
    // the loop below only runs once setConfig accepted it.
    aLoomConfig config;
    router->link->getConfig(&config);
    err = link->setConfig(config);
    if (err != aErrNone) return err;
    if (config.enabled) {
        // The router's link went through a link server: reach the same server.
        spec.type = ALOOM;
        // The server's interface and assigned port replace whatever address the router's specifier
        // held.
        spec.t.ip.ipAddress = config.networkInterface;
        spec.t.ip.ipPort = config.assignedPort;
    }
    err = link->setLinkSpecifier(spec);
    if (err == aErrNone) err = link->connectThroughLinkModule(*router->link);
    // Networking is switched off only on success, so later reconnect calls keep the address chosen
    // for the module behind the router.
    if (err == aErrNone) networking = false;
    return err;
}

bool Module::isConnected() const {
    return link && link->isConnected();
}

int Module::getStatus() const {
    return link ? link->getStatus() : kNoLinkStatus;
}

aErr Module::disconnect() {
    return link ? link->disconnect() : aErrInitialization;
}

// ---- Accessors -----------------------------------------------------------------------------

aErr Module::getLinkSpecifier(linkSpec* spec) const {
    if (!link) return aErrNotReady;
    return link->getLinkSpecifier(spec);
}

aErr Module::getConfig(aLoomConfig* config) const {
    if (!link) return aErrNotReady;
    // getConfig checks the out pointer here, while getLinkSpecifier hands its pointer straight to
    // the link.
    if (aMISUSE(!config)) return aErrParam;
    return link->getConfig(config);
}

aErr Module::setConfig(aLoomConfig config) {
    if (!link) return aErrNotReady;
    return link->setConfig(config);
}

aErr Module::enablePacketLog(const char* fileName) {
    if (!link) return aErrConfiguration;
    return link->enablePacketLog(fileName);
}

aErr Module::disablePacketLog() {
    if (!link) return aErrConfiguration;
    return link->disablePacketLog();
}

// ---- Queries -------------------------------------------------------------------------------

aErr Module::infoQuery(const uint8_t* request, uint8_t length, uint8_t matchLength, uint8_t* reply,
                       uint8_t* replyLength) {
    // request[0] is read after sending, so callers must pass at least one request byte.
    if (!isConnected()) return aErrConnection;
    aErr err = link->sendPacket(address, cmdINFO, length, request);
    if (err != aErrNone) return err;
    // replyLength goes in as the number of bytes of match to compare (1: the command only, 2: the
    // command and the info sub-command) and comes back as the received length.
    const uint8_t match[2] = {cmdINFO, request[0]};
    *replyLength = matchLength;
    return link->receivePacket(address, match, replyLength, reply);
}

// A query whose reply repeats the request's first echoLength bytes and adds one value.
aErr Module::echoedQuery(const uint8_t* request, uint8_t length, uint8_t* value) {
    // A has-UEI request is five bytes, but only its first four are echoed; the flags byte is not.
    // Trace: the reply is cmdINFO, infoHAS_UEI, command, option, index, verdict, which is 6 bytes,
    // so the verdict is at reply[5]. For a 2-byte class-quantity request, the reply is 4 bytes and
    // the count is at reply[3].
    const uint8_t echoLength = request[0] == infoHAS_UEI ? 4 : length;
    uint8_t reply[aPACKET_MAX_DATA] = {}, replyLength = 0;
    // Only the command byte is matched on receipt; the full echo is checked by the comparison
    // below.
    aErr err = infoQuery(request, length, 1, reply, &replyLength);
    if (err != aErrNone) return err;
    // reply + 1 skips the command byte, so the echo is compared with the request from its first
    // byte.
    if (replyLength != echoLength + 2 || memcmp(reply + 1, request, echoLength) != 0)
        return aErrUnknown;
    *value = reply[echoLength + 1];
    return aErrNone;
}

aErr Module::getBuild(uint32_t* build) {
    if (aMISUSE(!build)) return aErrParam;
    const uint8_t request[1] = {infoBUILD};
    uint8_t reply[aPACKET_MAX_DATA] = {}, replyLength = 0;
    // Matching two bytes takes only a build reply. It must be cmdINFO, infoBUILD and four
    // big-endian bytes, so six in all.
    aErr err = infoQuery(request, 1, 2, reply, &replyLength);
    if (err != aErrNone) return err;
    if (replyLength != 6) return aErrSize;
    *build = aByteOrder_GetBE32(reply + 2);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // Bits 0x3F must be clear, and 0xC0 together is refused: 0x40, 0x80 and 0 pass, while 0xC0 and
    // 0x41 give aErrParam.
    if (aMISUSE((flags & 0x3F) || (flags & 0xC0) == 0xC0)) return aErrParam;
    const uint8_t request[5] = {infoHAS_UEI, command, option, index, flags};
    uint8_t result = 0;
    aErr err = echoedQuery(request, 5, &result);
    // The module's byte is returned as an error code, so a reply byte of 0 reads as aErrNone.
    return err == aErrNone ? aErr(result) : err;
}

aErr Module::classQuantity(uint8_t command, uint8_t* count) {
    if (aMISUSE(!count)) return aErrParam;
    *count = 0;
    const uint8_t request[2] = {infoCLASS_QUANTITY, command};
    return echoedQuery(request, 2, count);
}

aErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count) {
    if (aMISUSE(!count)) return aErrParam;
    *count = 0;
    const uint8_t request[3] = {infoSUBCLASS_QUANTITY, command, index};
    return echoedQuery(request, 3, count);
}

aErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
    if (aMISUSE(!group)) return aErrParam;
    *group = 0;
    const uint8_t request[3] = {infoENTITY_GROUP, command, index};
    return echoedQuery(request, 3, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
    if (aMISUSE(length > 0 && !data)) return aErrParam;
    // Longer payloads are refused before anything is sent.
    if (length > kMaxEcho) return aErrParam;
    if (!isConnected()) return aErrConnection;
    aErr err = link->sendPacket(address, cmdDEBUG, length, data);
    if (err != aErrNone) return err;
    const uint8_t match = cmdDEBUG;
    // A replyLength of 1 makes receivePacket match only the cmdDEBUG byte.
    uint8_t reply[aPACKET_MAX_DATA] = {}, replyLength = 1;
    err = link->receivePacket(address, &match, &replyLength, reply);
    if (err != aErrNone) return err;
    // The reply must be the command byte followed by exactly the sent bytes. For length 0 only the
    // size (1) is checked, and data is never read.
    if (replyLength != length + 1 || (length && memcmp(reply + 1, data, length) != 0))
        return aErrIO;
    return aErrNone;
}

} // namespace Pelmora::Corvane
