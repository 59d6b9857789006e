// aCrc8 - the 8-bit check that guards every serial frame
#include "aCrc8.h"

#include <array>

namespace {

// Each entry is the CRC of its index byte after eight shift steps; 0x8C is 0x31 with its bits
// reversed, since the check is reflected.
constexpr std::array<uint8_t, 256> makeTable() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; i++) {
        uint8_t crc = uint8_t(i);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

} // namespace

uint8_t crc8_update(uint8_t crc, uint8_t byte) {
    // With an 8-bit register the whole of crc^byte is shifted out in one byte, so a single lookup
    // replaces the eight steps.
    return kTable[crc ^ byte];
}

uint8_t crc8_create(const uint8_t* data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; data && i < length; i++)
        crc = kTable[crc ^ data[i]];
    return crc;
}

bool crc8_check(const uint8_t* data, size_t length, uint8_t expected) {
    return crc8_create(data, length) == expected;
}
