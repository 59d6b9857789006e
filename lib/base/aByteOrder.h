// aByteOrder - reading and writing multi-byte numbers held in byte buffers
#pragma once

#include <cstdint>

// The module protocol, the BIRD format and the address in a block are big-endian; a
// discovery reply and the words of a firmware image are little-endian. Reads go
// through these so the order is named at the call, not re-derived from shifts.

inline uint16_t aByteOrder_GetBE16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

inline uint32_t aByteOrder_GetBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint32_t aByteOrder_GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void aByteOrder_PutBE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

inline void aByteOrder_PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
