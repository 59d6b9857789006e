// Entity - one entity instance of a module and the UEI exchanges that reach its options
#include "Entity.h"
#include "aMisuse.h"

#include <cstring>
#include <type_traits>

#include "Module.h"
#include "aProtocol.h"
#include "aUEI.h"

namespace Pelmora::Corvane {

namespace {

// The host bit is ORed into every request's specifier; the index bits carry the entity index; the
// error bit marks error replies.
constexpr uint8_t kReplyToHost = aUEI_INDEX_HOST;
constexpr uint8_t kErrorReply = aUEI_INDEX_ERROR;
constexpr uint8_t kIndexBits = aUEI_INDEX_MASK;
constexpr uint8_t kOptionBits = aUEI_OPTION_MASK;
constexpr uint8_t kGet = aUEI_OPTION_GET;
constexpr uint8_t kSet = aUEI_OPTION_SET;
// Replies to sets carry both the get and set bits, and exchange matches set replies on them.
constexpr uint8_t kSetReply = aUEI_OPTION_GET | aUEI_OPTION_SET;
// Packets of a run still taken after the value overflowed, so that the rest of a long
// run does not stay queued for the next get of the same option.
constexpr size_t kDiscardPackets = 4096;

using BytesReply = EntityClass::BytesReply;
// getUEIBytes passes &r.u where BytesFilter casts its context to a whole BytesReply, which holds
// only while the layout is standard and u sits at its start.
static_assert(std::is_standard_layout_v<BytesReply>);

// An error reply carries its error code in the reply's byte value.
bool isError(const uei& u) {
    return u.specifier & kErrorReply;
}

// Widens the reply to 32 bits; any type other than byte or short, cached int values included, is
// read from intVal.
uint32_t replyValue(const uei& u) {
    switch (u.type) {
    case ueiTypeByte:
        return u.v.byteVal;
    case ueiTypeShort:
        return u.v.shortVal;
    default:
        return u.v.intVal;
    }
}

} // namespace

// module stays null until init; link() then returns null, and every operation that checks it
// answers aErrResource.
struct EntityClass::impl {
    EntityClass* owner;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;

    Link* link() const { return module ? module->getLink() : nullptr; }
    // Dereferences module, so it is only reached after link() has been found non-null.
    uint8_t address() const { return module->getModuleAddress(); }
    uei request(uint8_t option) const {
        uei u;
        u.module = address();
        u.command = command;
        u.option = option;
        u.specifier = uint8_t(index | kReplyToHost);
        return u;
    }
    aErr exchange(uint8_t option, uei* value, bool set, const uint8_t* subindex);
    template <typename T> aErr getTyped(uint8_t option, const uint8_t* subindex, T* out);
    aErr setTyped(uint8_t option, const uint8_t* subindex, uint32_t type, uint32_t value);
    aErr storeOperation(uint8_t operation);
};

// One request and its single reply. The stream cache is looked at first for gets; it is
// only ever filled by streaming.
aErr EntityClass::impl::exchange(uint8_t option, uei* value, bool set, const uint8_t* subindex) {
    Link* l = link();
    if (!l) return aErrResource;
    if (aMISUSE(!value)) return aErrParam;
    // Strips the get and set bits so the caller's option bits cannot change the direction.
    uint8_t bare = option & kOptionBits;
    if (!set) {
        uint32_t cached = 0;
        // For gets, a byte-typed value is the subindex; any other type looks up subindex 0 in the
        // cache.
        uint8_t sub = value->type == ueiTypeByte ? value->v.byteVal : 0;
        aErr hit = l->getStreamValue(address(), command, bare, index, sub, &cached);
        // A stale hit still hands out the cached value, always as an int, and returns
        // aErrStreamStale so the caller can tell.
        if (hit == aErrNone || hit == aErrStreamStale) {
            value->type = ueiTypeInt;
            value->v.intVal = cached;
            return hit;
        }
    }
    // The request is a copy of value, so it carries the caller's payload or subindex byte.
    uei req = *value;
    req.module = address();
    req.command = command;
    req.option = uint8_t(bare | (set ? kSet : kGet));
    req.specifier = uint8_t(index | kReplyToHost);
    // Only the set paths pass a subindex here; gets carry it inside value.
    aErr err = subindex ? l->sendUEI(req, *subindex) : l->sendUEI(req);
    if (err != aErrNone) return err;
    // Set replies are matched on the bare option plus both bits, get replies on the bare option;
    // the reply overwrites value.
    err = l->receiveUEI(address(), command, uint8_t(set ? bare | kSetReply : bare), index, value);
    if (err == aErrNone && isError(*value)) return aErr(value->v.byteVal);
    return err;
}

template <typename T>
aErr EntityClass::impl::getTyped(uint8_t option, const uint8_t* subindex, T* out) {
    if (!link()) return aErrResource;
    if (aMISUSE(!out)) return aErrParam;
    uei value;
    if (subindex) {
        value.type = ueiTypeByte;
        value.v.byteVal = *subindex;
    }
    aErr err = exchange(option, &value, false, nullptr);
    // The reply is narrowed to T: a 32-bit reply of 0x1234 read through getUEI8 gives 0x34.
    if (err == aErrNone || err == aErrStreamStale) *out = T(replyValue(value));
    return err;
}

// type selects the union member that is filled; a type that matches none leaves the value unset.
aErr EntityClass::impl::setTyped(uint8_t option, const uint8_t* subindex, uint32_t type,
                                 uint32_t value) {
    uei u;
    u.type = type;
    if (type == ueiTypeByte) u.v.byteVal = uint8_t(value);
    if (type == ueiTypeShort) u.v.shortVal = uint16_t(value);
    if (type == ueiTypeInt) u.v.intVal = value;
    return exchange(option, &u, true, subindex);
}

// A temporary entity on cmdSTORE index 0 sends the operation as the option, with this entity's
// command and index packed as command << 8 | index; command 0x12 at index 3 gives 0x1203.
aErr EntityClass::impl::storeOperation(uint8_t operation) {
    if (!link()) return aErrResource;
    EntityClass store;
    store.init(module, cmdSTORE, 0);
    return store.setUEI32(operation, uint32_t(command) << 8 | index);
}

// ---- Binding -------------------------------------------------------------------------------

EntityClass::EntityClass() : p(new impl{this}) {}

EntityClass::~EntityClass() {
    delete p;
}

// May be called again to rebind; nothing checks module here, so a null one surfaces later as
// aErrResource.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    p->module = module;
    p->command = command;
    p->index = index;
}

uint8_t EntityClass::getIndex() const {
    return p->index;
}

Module* EntityClass::getModule() const {
    return p->module;
}

// ---- Core exchanges ------------------------------------------------------------------------

aErr EntityClass::getUEI(uint8_t option, uei* value) {
    // A byte-typed value is the subindex and travels as the request's value.
    return p->exchange(option, value, false, nullptr);
}

aErr EntityClass::setUEI(uint8_t option, uei* value) {
    return p->exchange(option, value, true, nullptr);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* value) {
    return p->exchange(option, value, true, &subindex);
}

// Sent as a set, so it waits for the set reply and returns any error code the module reports.
aErr EntityClass::callUEI(uint8_t option) {
    uei none;
    return p->exchange(option, &none, true, nullptr);
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* l = p->link();
    return l ? l->sendPacket(p->address(), command, length, data) : aErrResource;
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data) {
    Link* l = p->link();
    return l ? l->receivePacket(p->address(), match, length, data) : aErrResource;
}

// ---- Typed forms ---------------------------------------------------------------------------

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    return p->setTyped(option, nullptr, ueiTypeByte, value);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    return p->setTyped(option, &subindex, ueiTypeByte, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    return p->setTyped(option, nullptr, ueiTypeShort, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    return p->setTyped(option, &subindex, ueiTypeShort, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    return p->setTyped(option, nullptr, ueiTypeInt, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    return p->setTyped(option, &subindex, ueiTypeInt, value);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    if (aMISUSE(length > 0 && !data)) return aErrParam;
    uei u;
    u.type = ueiTypeBytes;
    u.v.bytes = const_cast<uint8_t*>(data); // only read when sending
    u.length = length;
    return p->exchange(option, &u, true, nullptr);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* out) {
    return p->getTyped(option, nullptr, out);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* out) {
    return p->getTyped(option, nullptr, out);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* out) {
    return p->getTyped(option, nullptr, out);
}
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* out) {
    return p->getTyped(option, &subindex, out);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* out) {
    return p->getTyped(option, &subindex, out);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* out) {
    return p->getTyped(option, &subindex, out);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
    Link* l = p->link();
    if (!l) return aErrResource;
    // received is zeroed first, so every later return leaves a valid count.
    if (aMISUSE(!buffer || !received || capacity == 0)) return aErrParam;
    *received = 0;
    uint8_t bare = option & kOptionBits;
    uei req = p->request(uint8_t(bare | kGet));
    aErr err = l->sendUEI(req);
    if (err != aErrNone) return err;
    // r holds the run's progress across packets: destination pointer, byte count, overflow flag
    // and expected sequence.
    BytesReply r;
    r.u.type = ueiTypeBytes;
    // The capacity is the limit BytesFilter checks before each copy.
    r.u.length = capacity;
    r.u.v.bytes = buffer;
    r.u.received = received;
    // Every packet but the last carries at least one byte, so the bound only stops a
    // module that never ends its run.
    for (size_t packets = 0; packets <= capacity + kDiscardPackets; packets++) {
        err = l->receiveUEI(p->address(), p->command, bare, p->index, &r.u, BytesFilter);
        // Once the buffer has overflowed, a later failure is reported as aErrMemory.
        if (err != aErrNone) return r.overflow ? aErrMemory : err;
        if (isError(r.u)) return aErr(r.u.v.byteVal);
        // A packet with the more bit clear ends the run.
        if (!r.u.more) return r.overflow ? aErrMemory : aErrNone;
        // Wraps like the wire's 7-bit field: 127 is followed by 0.
        r.u.sequence = uint8_t((r.u.sequence + 1) & 0x7F);
    }
    // Reached only when the packet bound runs out before the run ends.
    return r.overflow ? aErrMemory : aErrPacket;
}

// Turns a byte count into units: 12 bytes of 4-byte units give 3, 10 bytes give aErr(1), and
// unitSize 0 accepts only a count of 0.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
    if (aMISUSE(!count)) return aErrParam;
    if (unitSize == 0 ? *count != 0 : *count % unitSize != 0) return aErr(1);
    if (unitSize != 0) *count /= unitSize;
    return aErrNone;
}

// Sequence numbers are 7 bits on the wire, so the expected one wraps with them.
bool EntityClass::BytesFilter(const aPacket* packet, void* context) {
    auto* r = reinterpret_cast<BytesReply*>(context);
    uei& u = r->u;
    const uint8_t* d = packet->data;
    // A packet must match address, command, option and index bits and hold more than the three
    // header bytes.
    if (packet->address != u.module || packet->dataSize <= 2 || d[0] != u.command ||
        d[1] != u.option || (d[2] & kIndexBits) != (u.specifier & kIndexBits))
        return false;
    // Error replies are taken whatever their sequence; without a fourth byte the code is
    // aErrUnknown.
    if (d[2] & kErrorReply) {
        u.specifier = d[2];
        u.v.byteVal = packet->dataSize > 3 ? d[3] : uint8_t(aErrUnknown);
        return true;
    }
    if (packet->dataSize < 4) return false; // no trailer: not part of a run
    uint8_t trailer = d[packet->dataSize - 1];
    if ((trailer & 0x7F) != (u.sequence & 0x7F)) return false;
    // Header of three bytes plus a one-byte trailer: a 10-byte packet carries 6 payload bytes.
    size_t payload = packet->dataSize - 4u;
    u.more = (trailer & 0x80) != 0;
    // After an overflow, packets of the run are still taken but not copied, so the run is drained.
    if (r->overflow) return true;
    // With 20 bytes received, a capacity of 24 and a payload of 6, the packet would overrun, so
    // overflow is set instead.
    if (*u.received + payload > u.length) {
        r->overflow = true;
        return true;
    }
    memcpy(u.v.bytes, d + 3, payload);
    u.v.bytes += payload;
    *u.received += payload;
    return true;
}

// ---- Other operations ----------------------------------------------------------------------

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* out) {
    Link* l = p->link();
    if (!l) return aErrResource;
    if (aMISUSE(!out)) return aErrParam;
    uei value;
    // Sends nothing: it takes the next matching reply, matched on the bare option like a get
    // reply.
    aErr err = l->receiveUEI(p->address(), p->command, option & kOptionBits, p->index, &value);
    if (err != aErrNone) return err;
    if (isError(value)) return aErr(value.v.byteVal);
    *out = replyValue(value);
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link* l = p->link();
    if (!l) return aErrResource;
    // Unlike the other paths, the option is passed without stripping its get and set bits.
    return l->dropMatchingUEIPackets(p->address(), p->command, option, p->index);
}

aErr EntityClass::saveEntityToStore() {
    return p->storeOperation(storeSAVE);
}
aErr EntityClass::resetEntityToFactoryDefaults() {
    return p->storeOperation(storeRESET);
}
aErr EntityClass::loadEntityFromStore() {
    return p->storeOperation(storeLOAD);
}

aErr EntityClass::setStreamEnabled(bool on) {
    Link* l = p->link();
    // Only the flag goes to the link; no address, command or index is passed.
    return l ? l->installStreamFilter(on) : aErrResource;
}

aErr EntityClass::registerOptionCallback(uint8_t option, StreamCallback callback, void* context) {
    Link* l = p->link();
    if (!l) return aErrResource;
    // The key uses subindex 0, the same one getStreamStatus reads.
    uint64_t key = Link::createStreamKey(p->address(), p->command, option, p->index, 0);
    return l->registerStreamCallback(key, std::move(callback), context);
}

aErr EntityClass::getStreamStatus(uint8_t option, uint32_t* value) {
    Link* l = p->link();
    if (!l) return aErrResource;
    if (aMISUSE(!value)) return aErrParam;
    return l->getStreamValue(p->address(), p->command, option, p->index, 0, value);
}

} // namespace Pelmora::Corvane
