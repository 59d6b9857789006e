// aPacket - one protocol packet: module address, length and up to 28 data bytes
#include "aPacket.h"
#include "aMisuse.h"

#include <cstdlib>
#include <cstring>

namespace {

// A packet counts as valid only while its check field holds aPACKET_CHECK; create sets it, and
// destroy clears it before freeing.
bool valid(const aPacket* p) {
    return p != nullptr && p->check == aPACKET_CHECK;
}

// The getters share the same checks; need is the data bytes the answer lies in.
aErr dataByte(const aPacket* p, uint8_t* out, uint8_t need, uint8_t mask) {
    // An invalid packet gives aErrPacket when out is given, and aErrParam only when out is null as
    // well.
    if (!valid(p)) return out ? aErrPacket : aErrParam;
    if (aMISUSE(!out)) return aErrParam;
    // need is one-based: GetOption needs two data bytes and reads data[1] masked to its low six
    // bits.
    if (p->dataSize < need) return aErrPacket;
    *out = p->data[need - 1] & mask;
    return aErrNone;
}

} // namespace

aPacket* aPacket_Create() {
    // calloc zeroes every field, so fill, address and dataSize start at 0, which AddByte reads as
    // an empty packet.
    aPacket* p = static_cast<aPacket*>(calloc(1, sizeof(aPacket)));
    if (p) p->check = aPACKET_CHECK;
    return p;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
    if (!data || length > aPACKET_MAX_DATA) return nullptr;
    aPacket* p = aPacket_Create();
    if (!p) return nullptr;
    p->address = address;
    p->dataSize = length;
    memcpy(p->data, data, length);
    // fill counts the image bytes, address and length plus data, so three data bytes give fill 5,
    // as IsComplete expects.
    p->fill = uint8_t(length + 2);
    return p;
}

aPacket* aPacket_Copy(const aPacket* packet) {
    if (!valid(packet)) return nullptr;
    return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd) {
    return dataByte(packet, cmd, 1, 0xFF);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
    return dataByte(packet, option, 2, 0x3F);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
    return dataByte(packet, index, 3, 0x1F);
}

aErr aPacket_Reset(aPacket* packet) {
    if (aMISUSE(!valid(packet))) return aErrParam;
    packet->fill = 0;
    packet->address = 0;
    packet->dataSize = 0;
    memset(packet->data, 0, sizeof packet->data);
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
    if (aMISUSE(!valid(packet))) return aErrParam;
    // fill stays within a byte: it stops growing once past the largest image.
    if (packet->fill > aPACKET_MAX_IMAGE) return aErrOverrun;
    if (++packet->fill > aPACKET_MAX_IMAGE) return aErrOverrun;
    // The first byte becomes the address; zero is refused because address 0 means no address has
    // been taken yet.
    if (packet->address == 0) {
        if (byte == 0) return aErrPacket;
        packet->address = byte;
        return aErrNone;
    }
    // The second byte is the declared data length.
    if (packet->fill == 2) {
        packet->dataSize = byte;
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }
    // With fill 3 the first data byte lands in data[0]; bytes beyond the declared length are
    // refused.
    if (packet->dataSize > aPACKET_MAX_DATA || packet->fill > packet->dataSize + 2)
        return aErrPacket;
    packet->data[packet->fill - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
    // Complete once fill equals dataSize + 2, that is, once the address, the length and every data
    // byte have been added.
    return valid(packet) && packet->address != 0 && packet->fill == packet->dataSize + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t bufferSize, size_t* written) {
    if (aMISUSE(!valid(packet) || !buffer)) return aErrParam;
    if (packet->dataSize > aPACKET_MAX_DATA) return aErrPacket;
    // The image is the address byte, the length byte and the data, so 28 data bytes need a 30-byte
    // buffer.
    size_t n = size_t(packet->dataSize) + 2;
    if (bufferSize < n) return aErrOverrun;
    buffer[0] = packet->address;
    buffer[1] = packet->dataSize;
    memcpy(buffer + 2, packet->data, packet->dataSize);
    if (written) *written = n;
    return aErrNone;
}

aErr aPacket_Destroy(aPacket** packet) {
    // A null handle is a second destroy, which is harmless; a bad marker is not.
    if (aMISUSE(!packet || (*packet && !valid(*packet)))) return aErrParam;
    // A null handle is refused quietly with aErrParam, without a misuse report.
    if (!*packet) return aErrParam;
    (*packet)->check = 0;
    free(*packet);
    *packet = nullptr;
    return aErrNone;
}
