// fuzz_uei_reply - packets a module sends while the entity layer waits for a UEI reply:
// typed values and byte-value runs, taken only when they answer the request and never
// stored past the caller's buffer
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Entity.h"
#include "Link.h"
#include "aPacket.h"

using namespace Pelmora::Corvane;

namespace {

constexpr uint8_t kModule = 2, kCommand = 5;
constexpr uint32_t kTypes[4] = {ueiTypeNone, ueiTypeByte, ueiTypeShort, ueiTypeInt};

// The next packet: a header byte (data length, and in its top bit another module's
// address) and up to 28 data bytes.
aPacket* nextPacket(const uint8_t*& at, const uint8_t* end) {
    if (at >= end) return nullptr;
    uint8_t header = *at++;
    size_t length = header % (aPACKET_MAX_DATA + 1);
    if (length > size_t(end - at)) length = size_t(end - at);
    uint8_t data[aPACKET_MAX_DATA] = {};
    for (size_t i = 0; i < length; i++)
        data[i] = at[i];
    at += length;
    return aPacket_CreateWithData(header & 0x80 ? kModule + 2 : kModule, uint8_t(length), data);
}

bool answers(const aPacket* p, uint8_t option, uint8_t index) {
    return p->address == kModule && p->dataSize > 2 && p->data[0] == kCommand &&
           p->data[1] == option && (p->data[2] & 0x1F) == index;
}

void typed(uint8_t type, uint8_t option, uint8_t index, const uint8_t* at, const uint8_t* end) {
    while (aPacket* p = nextPacket(at, end)) {
        uei u;
        u.module = kModule;
        u.command = kCommand;
        u.option = option;
        u.specifier = uint8_t(index | 0x20);
        u.type = kTypes[type % 4];
        bool taken = Link::UEIFilter(p, &u);
        if (taken != answers(p, option, index)) abort();
        aPacket_Destroy(&p);
    }
}

void bytesRun(size_t capacity, uint8_t option, uint8_t index, const uint8_t* at,
              const uint8_t* end) {
    // Exactly the caller's room, so a store past it is seen.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    size_t received = 0;
    EntityClass::BytesReply r;
    r.u.module = kModule;
    r.u.command = kCommand;
    r.u.option = option;
    r.u.specifier = uint8_t(index | 0x20);
    r.u.type = ueiTypeBytes;
    r.u.length = capacity;
    r.u.v.bytes = buffer.get();
    r.u.received = &received;
    while (aPacket* p = nextPacket(at, end)) {
        bool taken = EntityClass::BytesFilter(p, &r);
        if (taken && !answers(p, option, index)) abort();
        aPacket_Destroy(&p);
        if (received > capacity) abort();
        if (!taken) continue;
        // An error reply's code takes the place of the buffer pointer: the run ends here.
        if (r.u.specifier & 0x80) break;
        if (!r.overflow && r.u.v.bytes != buffer.get() + received) abort();
        if (!r.u.more) break;
        r.u.sequence = uint8_t((r.u.sequence + 1) & 0x7F);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    uint8_t option = data[1], index = data[2] & 0x1F;
    if (data[0] & 0x80)
        bytesRun(size_t(data[0] & 0x3F) + 1, option, index, data + 3, data + size);
    else
        typed(data[0], option, index, data + 3, data + size);
    return 0;
}
