// aUEI - byte order and payload conventions of UEI request and reply packets
#include "aUEI.h"
#include "aMisuse.h"

#include "aByteOrder.h"

namespace {

// A packet whose first data byte equals any of these values counts as not a UEI payload.
const uint8_t kNonUEICommands[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};

// Holds for a marked packet with 1 to aPACKET_MAX_DATA data bytes; a null or unmarked packet is
// flagged as misuse and answers false.
bool hasData(const aPacket* p) {
    return !aMISUSE(!p || p->check != aPACKET_CHECK) && p->dataSize > 0 &&
           p->dataSize <= aPACKET_MAX_DATA;
}

// The last data byte, or 0 when there is no usable data.
uint8_t trailer(const aPacket* p) {
    return hasData(p) ? p->data[p->dataSize - 1] : 0;
}

} // namespace

uint16_t aUEI_RetrieveShort(const uint8_t* bytes) {
    return aByteOrder_GetBE16(bytes);
}

// Stores big-endian, high byte first: 0x1234 becomes 0x12, 0x34.
void aUEI_StoreShort(uint8_t* bytes, uint16_t value) {
    bytes[0] = uint8_t(value >> 8);
    bytes[1] = uint8_t(value);
}

uint32_t aUEI_RetrieveInt(const uint8_t* bytes) {
    return aByteOrder_GetBE32(bytes);
}

void aUEI_StoreInt(uint8_t* bytes, uint32_t value) {
    aByteOrder_PutBE32(bytes, value);
}

// Rewrites each word in place from big-endian byte layout to its host value, so bytes 00 00 01 02
// become 258; a count of 0 changes nothing.
void aUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
    if (aMISUSE(!words)) return;
    for (size_t i = 0; i < count; i++)
        words[i] = aUEI_RetrieveInt(reinterpret_cast<const uint8_t*>(&words[i]));
}

// The low seven bits of the trailer: 0x85 gives sequence 5.
uint8_t aUEI_getBytesSequence(const aPacket* packet) {
    return trailer(packet) & 0x7F;
}

// Answers 0x80 or 0, not 1.
uint8_t aUEI_getBytesContinue(const aPacket* packet) {
    return trailer(packet) & 0x80;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
    return hasData(packet) && (packet->dataSize == 28 || packet->dataSize == 27);
}

// An empty or invalid packet answers false here, so aUEI_isUEIPayload answers true for it.
bool aUEI_isNotUEIPayload(const aPacket* packet) {
    if (!hasData(packet)) return false;
    for (uint8_t cmd : kNonUEICommands)
        if (packet->data[0] == cmd) return true;
    return false;
}

bool aUEI_isUEIPayload(const aPacket* packet) {
    return !aUEI_isNotUEIPayload(packet);
}

// The packet needs more than four data bytes and a UEI payload. Its second byte must carry neither
// the get nor the set option, and its third byte must carry the stream index bit.
bool aUEI_isStreamPacket(const aPacket* packet) {
    if (!hasData(packet) || packet->dataSize <= 4 || !aUEI_isUEIPayload(packet)) return false;
    if ((packet->data[1] & (aUEI_OPTION_GET | aUEI_OPTION_SET)) != 0) return false;
    return (packet->data[2] & aUEI_INDEX_STREAM) != 0;
}
