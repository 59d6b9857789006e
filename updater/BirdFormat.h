// BirdFormat - the numbers of the BIRD firmware file format, for its reader and its writer
#pragma once

#include <cstddef>
#include <cstdint>

// A file is a 6-byte header (signature, format version) and a zlib-compressed body: a
// block count, the blocks (type-and-flags byte, 32-bit length, data) and a CRC-32 of
// everything before it. Numbers in the body are big-endian.

enum BLOCK_TYPE : uint8_t {
    BLOCK_LOADER = 0,         // 4-byte load address, then loader code
    BLOCK_FIRMWARE = 1,       // 4-byte load address, then application code
    BLOCK_SERIAL_OFFSETS = 2, // device addresses of the serial word and descriptor text
    BLOCK_INFO = 4,           // build, version, serial number, model: 16 bytes each
    BLOCK_LOADER_START = 5,   // address at which a loader is started
};

constexpr char BIRD_SIGNATURE[] = "bird"; // first four bytes of the header
constexpr uint16_t BIRD_VERSION = 0x0101; // the header's last two bytes, big-endian
constexpr size_t BIRD_HEADER_SIZE = 6;
// The type-and-flags byte of a block: its type below, three flag bits above.
constexpr uint8_t BIRD_TYPE_MASK = 0x1F;
constexpr uint8_t BIRD_FLAG_MASK = 0xE0;
constexpr unsigned BIRD_FLAG_SHIFT = 5;
constexpr size_t BIRD_INFO_FIELD = 16; // one space-padded text of the info block
constexpr uint32_t BIRD_INFO_SIZE = 4 * BIRD_INFO_FIELD;
