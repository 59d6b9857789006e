// BirdWriter - composing BIRD files from images and info fields
#include "BirdWriter.h"

#include <cstdio>
#include <zlib.h>

#include "BirdFormat.h"
#include "aByteOrder.h"

namespace {

// Appends v most significant byte first.
void putBE32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[4];
    aByteOrder_PutBE32(bytes, v);
    out.insert(out.end(), bytes, bytes + 4);
}

// Writes exactly BIRD_INFO_FIELD bytes: the text cut to that width or padded with spaces.
void putField(std::vector<uint8_t>& out, const std::string& text) {
    for (size_t i = 0; i < BIRD_INFO_FIELD; i++)
        out.push_back(i < text.size() ? uint8_t(text[i]) : ' ');
}

// Only ASCII 0x20 to 0x7E pass, and an empty string passes too.
bool printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

} // namespace

// Returns an empty string for acceptable info and a message otherwise. The model may hold inner
// spaces but cannot end in one, since putField pads with spaces and a trailing space would merge
// with the padding.
std::string BirdWriter::CheckInfo(const BirdInfo& info) {
    if (info.version.empty() || info.version.size() > 15 || !printable(info.version) ||
        info.version.find(' ') != std::string::npos)
        return "version must be 1 to 15 printable characters without spaces";
    if (info.model.empty() || info.model.size() > 16 || !printable(info.model) ||
        info.model.back() == ' ')
        return "model must be 1 to 16 printable characters, not ending in a space";
    return {};
}

// A block is one type-and-flags byte, the data length as big-endian 32 bits, then the data.
// AddLoaderStart's block is therefore 1 + 4 + 4 = 9 bytes.
void BirdWriter::AddBlock(uint8_t typeAndFlags, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b{typeAndFlags};
    putBE32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    blocks.push_back(std::move(b));
}

// Four fixed-width fields in this order: build in decimal, version, serial as eight hexadecimal
// digits, model.
void BirdWriter::AddInfo(const BirdInfo& info) {
    std::vector<uint8_t> d;
    char serial[9];
    snprintf(serial, sizeof serial, "%08X", info.serial);
    putField(d, std::to_string(info.build));
    putField(d, info.version);
    putField(d, serial);
    putField(d, info.model);
    AddBlock(BLOCK_INFO, d);
}

void BirdWriter::AddSerialOffsets(uint32_t serialWord, uint32_t descriptor) {
    std::vector<uint8_t> d;
    putBE32(d, serialWord);
    putBE32(d, descriptor);
    AddBlock(BLOCK_SERIAL_OFFSETS, d);
}

void BirdWriter::AddLoaderStart(uint32_t address) {
    std::vector<uint8_t> d;
    putBE32(d, address);
    AddBlock(BLOCK_LOADER_START, d);
}

// The data is the load address followed by the code, so a block's length is the code size plus 4.
// Flags are shifted into the bits above the type and masked.
void BirdWriter::AddImage(uint8_t type, uint8_t flags, uint32_t address,
                          const std::vector<uint8_t>& code) {
    std::vector<uint8_t> d;
    putBE32(d, address);
    d.insert(d.end(), code.begin(), code.end());
    AddBlock(uint8_t(((flags << BIRD_FLAG_SHIFT) & BIRD_FLAG_MASK) | (type & BIRD_TYPE_MASK)), d);
}

// A block count, the blocks in the order added, then the CRC-32 of every byte before it.
std::vector<uint8_t> BirdWriter::Body() const {
    std::vector<uint8_t> body;
    putBE32(body, uint32_t(blocks.size()));
    for (const auto& b : blocks)
        body.insert(body.end(), b.begin(), b.end());
    putBE32(body, uint32_t(crc32(0L, body.data(), uInt(body.size()))));
    return body;
}

namespace {

// Sizes the buffer to zlib's bound behind the header, then shrinks it to the compressed size.
// Returns false when zlib fails.
bool compressInto(std::vector<uint8_t>& file, const std::vector<uint8_t>& body, int level) {
    uLongf size = compressBound(uLong(body.size()));
    file.resize(BIRD_HEADER_SIZE + size);
    if (compress2(file.data() + BIRD_HEADER_SIZE, &size, body.data(), uLong(body.size()), level) !=
        Z_OK)
        return false;
    file.resize(BIRD_HEADER_SIZE + size);
    return true;
}

} // namespace

std::vector<uint8_t> BirdWriter::File() const {
    std::vector<uint8_t> body = Body();
    std::vector<uint8_t> file{'b', 'i', 'r', 'd', 1, 1};
    if (!compressInto(file, body, Z_BEST_COMPRESSION)) return {};
    // Readers size their inflate buffer at eight times the compressed length, so a
    // body that shrinks further is stored uncompressed instead.
    if (body.size() > 8 * (file.size() - BIRD_HEADER_SIZE) &&
        !compressInto(file, body, Z_NO_COMPRESSION))
        return {};
    return file;
}
