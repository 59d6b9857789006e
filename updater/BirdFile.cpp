// BirdFile - reading, checking and patching BIRD firmware files in memory
#include "BirdFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <zlib.h>

#include "Log.h"
#include "aByteOrder.h"
#include "aFile.h"

namespace {

// Code bytes of a loader or firmware block: the data past its 4-byte load address.
uint32_t codeLength(const BirdBlock& b) {
    // Loader and firmware blocks start with a 4-byte load address, so the code is the rest; a
    // block shorter than 4 bytes has no code and gives 0 rather than wrapping below zero.
    return b.length >= 4 ? b.length - 4 : 0;
}

// True when [addr, addr + size) lies inside the device range the block's code covers.
bool covers(const BirdBlock& b, uint32_t addr, uint32_t size) {
    // Both ends are summed in 64 bits so a range near the top of the 32-bit space cannot wrap.
    // Example: address 0x1000 and length 0x104 give code [0x1000, 0x1100); a 4-byte field at
    // 0x10FC ends at 0x1100 and is covered, one at 0x10FD is not.
    uint64_t start = b.address, end = start + codeLength(b);
    return start <= addr && uint64_t(addr) + size <= end;
}

// One line per block in the debug log, and the info block's text fields.
void logBlock(const BirdBlock& b) {
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", b.type, b.flags, int(b.length));
    // Only whole 16-byte fields are logged, at most four. The %16.16s precision stops at 16
    // characters, so a field that is not NUL-terminated is still read within its own bytes.
    if (b.type == BLOCK_INFO)
        for (uint32_t off = 0; off + BIRD_INFO_FIELD <= b.length && off < BirdFile::INFO_SIZE;
             off += BIRD_INFO_FIELD)
            Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                     reinterpret_cast<const char*>(b.data + off));
}

} // namespace

// Load reports failure only through its return value, so the constructor turns it into the
// exception; a BirdFile built from a path therefore always holds a decompressed body.
BirdFile::BirdFile(const std::string& path) : path(path) {
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

BirdFile::BirdFile(BirdFile&& other) noexcept {
    *this = std::move(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    if (this == &other) return *this;
    path = std::move(other.path);
    signature = std::exchange(other.signature, 0);
    version = std::exchange(other.version, 0);
    checksum = std::exchange(other.checksum, 0);
    blockCount = std::exchange(other.blockCount, 0);
    // The vector's buffer and the body move as they are, so data pointers stay valid.
    blocks = std::move(other.blocks);
    // The moved-from vector is cleared explicitly so the other object keeps no blocks that point
    // into the body it no longer owns.
    other.blocks.clear();
    hasSerialOffsets = std::exchange(other.hasSerialOffsets, false);
    serialNumberOffset = std::exchange(other.serialNumberOffset, 0);
    descriptorOffset = std::exchange(other.descriptorOffset, 0);
    body = std::move(other.body);
    bodySize = std::exchange(other.bodySize, 0);
    scanClean = std::exchange(other.scanClean, false);
    cutShort = std::exchange(other.cutShort, false);
    scanProblem = std::move(other.scanProblem);
    other.scanProblem.clear();
    return *this;
}

// Returns every field to the state of a default-constructed object. It runs at the start of each
// load and after a failed read, so a failed load never leaves blocks from an earlier file.
void BirdFile::reset() {
    signature = 0;
    version = 0;
    checksum = 0;
    blockCount = 0;
    blocks.clear();
    hasSerialOffsets = false;
    serialNumberOffset = 0;
    descriptorOffset = 0;
    body.reset();
    bodySize = 0;
    scanClean = false;
    cutShort = false;
    scanProblem.clear();
}

bool BirdFile::Load() {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    if (!aFile_Exists(path.c_str())) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        return false;
    }
    aFileRef file = aFile_Open(path.c_str(), aFileModeReadOnly);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    size_t size = 0;
    aErr err = aFile_GetSize(file, &size);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", int(err),
                 path.c_str());
        aFile_Close(&file);
        return false;
    }
    // An empty file still gets a one-byte buffer, so a null pointer here can only mean the
    // allocation failed (reported as aErrMemory below); for size 0 the read is skipped.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size ? size : 1]);
    bool result = false;
    size_t got = 0;
    err = bytes ? (size ? aFile_Read(file, bytes.get(), size, &got) : aErrNone) : aErrMemory;
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(err), path.c_str());
        reset();
    } else if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path.c_str(), got, size);
        reset();
    } else {
        // Only a complete read reaches parsing; LoadBytes resets the object itself, so the failure
        // paths above reset it explicitly to match.
        result = LoadBytes(bytes.get(), size);
    }
    aFile_Close(&file);
    return result;
}

// The whole file must be larger than the 6-byte header, so there is at least one compressed byte.
// Header fields are stored before decompression, so a file that fails to inflate still has
// signature and version set but no blocks. A scan mismatch is kept in ScanClean and ScanProblem
// and does not make the result false.
bool BirdFile::LoadBytes(const uint8_t* bytes, size_t size) {
    reset();
    bool result = false;
    if (bytes && size > HEADER_SIZE) {
        signature = aByteOrder_GetBE32(bytes);
        version = aByteOrder_GetBE16(bytes + 4);
        // zlib's uncompress takes a 32-bit-or-wider length, and DecompressData takes uint32_t;
        // anything larger is refused instead of being truncated by the cast.
        size_t compressed = size - HEADER_SIZE;
        if (compressed <= UINT32_MAX && DecompressData(bytes + HEADER_SIZE, uint32_t(compressed))) {
            ScanBlocks(body.get(), bodySize);
            FindSerialNumberOffsets();
            result = true;
        } else if (compressed > UINT32_MAX) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n",
                     Z_BUF_ERROR);
        }
    }
    // This runs after both success and failure; a failed load has cleared the blocks, so the flag
    // stays false then.
    if (firstBlock(BLOCK_SERIAL_OFFSETS)) {
        hasSerialOffsets = true;
        FindSerialNumberOffsets();
    }
    return result;
}

// The four signature bytes are compared without a terminating NUL. The version bytes only have to
// be non-zero; their value is not compared with BIRD_FILE_VERSION.
bool BirdFile::VerifyHeader(const uint8_t* bytes, size_t size) {
    return bytes && size >= HEADER_SIZE && memcmp(bytes, BIRD_FILE_SIGNATURE, 4) == 0 &&
           bytes[4] != 0 && bytes[5] != 0;
}

bool BirdFile::VerifyFile(const std::string& path) {
    aFileRef file = aFile_Open(path.c_str(), aFileModeReadOnly);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    uint8_t header[HEADER_SIZE];
    size_t got = 0;
    // At most HEADER_SIZE bytes are read, so a file shorter than 6 bytes yields got < 6 and fails
    // in VerifyHeader.
    aErr err = aFile_Read(file, header, sizeof header, &got);
    aFile_Close(&file);
    return err == aErrNone && VerifyHeader(header, got);
}

bool BirdFile::DecompressData(const uint8_t* bytes, uint32_t length) {
    blocks.clear();
    blockCount = 0;
    body.reset();
    bodySize = 0;
    // The body may be at most eight times the compressed size; a size whose
    // eightfold does not fit 32 bits is refused rather than wrapped.
    if (length > UINT32_MAX / 8) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_BUF_ERROR);
        return false;
    }
    // The output buffer is fixed before inflating, e.g. 1000 compressed bytes allow a body of up
    // to 8000 bytes; a length of 0 still gets a one-byte buffer.
    uint32_t capacity = length * 8;
    body.reset(new (std::nothrow) uint8_t[capacity ? capacity : 1]);
    if (!body) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        return false;
    }
    uLongf out = capacity;
    // uncompress fails (typically with Z_BUF_ERROR) when the body does not fit the capacity; on
    // success out holds the real body size, which becomes bodySize.
    int r = uncompress(body.get(), &out, bytes, length);
    if (r != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", r);
        body.reset();
        return false;
    }
    bodySize = uint32_t(out);
    return true;
}

// The body is a 4-byte block count, then blocks of one type-and-flags byte, a 4-byte length and
// that many data bytes, then a 4-byte checksum. Example: a 21-byte body with one 8-byte block
// leaves 17 bytes after the count, 12 after the block header, and exactly 4 for the checksum.
bool BirdFile::ScanBlocks(const uint8_t* bytes, uint32_t size) {
    blockCount = 0;
    blocks.clear();
    checksum = 0;
    scanProblem.clear();
    if (!bytes || size < 4) {
        scanProblem = "body shorter than its block count";
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes "
                 "remaining)\n",
                 int(size));
        return scanClean = false;
    }
    uint32_t reported = aByteOrder_GetBE32(bytes);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(reported));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");
    const uint8_t* cursor = bytes + 4;
    uint32_t remaining = size - 4;
    bool overrun = false;
    // More than 4 bytes left means at least a 5-byte block header is present, so the subtraction
    // below cannot wrap; exactly 4 left is taken as the checksum by checkScanEnd.
    while (remaining > 4) {
        BirdBlock b;
        b.type = cursor[0] & BIRD_FILE_TYPE_MASK;
        b.flags = uint8_t((cursor[0] & BIRD_FILE_FLAG_MASK) >> BIRD_FLAG_SHIFT);
        b.length = aByteOrder_GetBE32(cursor + 1);
        remaining -= 5;
        if (b.length > remaining) {
            // Never recorded: its data would run past the body.
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Block %u of length %u runs past the end of the "
                     "body (%u bytes left)\n",
                     blockCount, b.length, remaining);
            scanProblem = "block " + std::to_string(blockCount) + " runs past the end of the body";
            overrun = true;
            break;
        }
        // The pointer aims into the buffer being scanned; in LoadBytes that is the owned body,
        // which must outlive every BirdBlock copy.
        b.data = const_cast<uint8_t*>(cursor + 5);
        if ((b.type == BLOCK_LOADER || b.type == BLOCK_FIRMWARE) && b.length >= 4)
            b.address = aByteOrder_GetBE32(b.data);
        logBlock(b);
        // After the length check b.length ≤ remaining, so neither the cursor nor remaining can go
        // past the end of the body.
        cursor += 5 + b.length;
        remaining -= b.length;
        blockCount++;
        blocks.push_back(b);
    }
    cutShort = overrun;
    // After an overrun checkScanEnd is not called, so checksum stays 0 and the overrun message is
    // kept.
    bool result = !overrun && checkScanEnd(cursor, remaining);
    if (blockCount != reported) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 int(blockCount), int(reported));
        // A count mismatch is recorded only when nothing earlier was, so an overrun or stray-byte
        // message takes priority.
        if (scanProblem.empty())
            scanProblem = "file reports " + std::to_string(reported) + " blocks, holds " +
                          std::to_string(blockCount);
        result = false;
    }
    return scanClean = result;
}

bool BirdFile::checkScanEnd(const uint8_t* cursor, uint32_t remaining) {
    // Exactly 4 bytes are the checksum. Any other non-zero remainder, 1 to 3 bytes or none read at
    // all, is treated as stray data.
    if (remaining == 4) {
        checksum = aByteOrder_GetBE32(cursor);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
        remaining = 0;
    }
    if (remaining != 0) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(remaining));
        scanProblem = std::to_string(remaining) + " stray bytes after the blocks";
        return false;
    }
    return true;
}

// Returns a pointer into the blocks vector, valid until the next scan or load clears it.
const BirdBlock* BirdFile::firstBlock(uint8_t type) const {
    for (const auto& b : blocks)
        if (b.type == type) return &b;
    return nullptr;
}

// The returned blocks are copies, but their data pointers still point into this object's body.
std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
    std::vector<BirdBlock> found;
    for (const auto& b : blocks)
        if (b.type == type) found.push_back(b);
    return found;
}

// Both offsets keep their earlier values when there are no blocks or no offsets block.
bool BirdFile::FindSerialNumberOffsets() {
    if (blockCount == 0) return false;
    const BirdBlock* b = firstBlock(BLOCK_SERIAL_OFFSETS);
    if (!b) return false;
    // A short block supplies only the fields it holds.
    serialNumberOffset = b->length >= 4 ? aByteOrder_GetBE32(b->data) : 0;
    descriptorOffset = b->length >= 8 ? aByteOrder_GetBE32(b->data + 4) : 0;
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             int(serialNumberOffset), int(descriptorOffset));
    return true;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    char text[9];
    // Eight uppercase hex digits plus the NUL, e.g. 0x1A2B becomes "00001A2B"; the same text goes
    // into the descriptor.
    snprintf(text, sizeof text, "%08X", serial);
    bool result = false;
    for (auto& b : blocks) {
        if (b.type != BLOCK_FIRMWARE) continue;
        if (serialNumberOffset != 0) {
            if (covers(b, serialNumberOffset, 4)) {
                // The extra 4 skips the load address at the front of data; the serial word is
                // written little-endian at the device address.
                uint8_t* at = b.data + 4 + (serialNumberOffset - b.address);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                         aByteOrder_GetLE32(at), serial);
                aByteOrder_PutLE32(at, serial);
            }
            // Once serialNumberOffset is set, result becomes true for every firmware block,
            // whether or not that block covers the offset.
            result = true;
        }
        if (descriptorOffset != 0 && covers(b, descriptorOffset, 16)) {
            // Low bytes of the descriptor's UTF-16LE code units; the high bytes stay.
            uint8_t* at = b.data + 4 + (descriptorOffset - b.address);
            // Only the 8 even bytes of the 16-byte range are written, one hex digit into each.
            for (int i = 0; i < 8; i++)
                at[2 * i] = uint8_t(text[i]);
            result = true;
        }
    }
    return result;
}

bool BirdFile::ReplaceVectorChecksum() {
    for (auto& b : blocks) {
        // Only a firmware block loaded at address 0 with at least 32 code bytes, i.e. eight 32-bit
        // words, is patched.
        if (b.type != BLOCK_FIRMWARE || b.address != 0 || codeLength(b) < 32) continue;
        uint8_t* vectors = b.data + 4;
        uint32_t sum = 0;
        for (int i = 0; i < 7; i++)
            sum += aByteOrder_GetLE32(vectors + 4 * i);
        // The eighth word is set to the two's-complement negative of the first seven, so all eight
        // sum to 0 mod 2^32. Example: if the seven words sum to 0x10, the word becomes 0xFFFFFFF0.
        uint32_t old = aByteOrder_GetLE32(vectors + 28), word = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", old,
                 word);
        aByteOrder_PutLE32(vectors + 28, word);
    }
    return true;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
    uint8_t stream[16];
    // The four key words are laid out big-endian as a 16-byte stream that repeats every 16 code
    // bytes.
    for (int w = 0; w < 4; w++)
        for (int i = 0; i < 4; i++)
            stream[4 * w + i] = uint8_t(key[w] >> (24 - 8 * i));
    for (auto& b : blocks) {
        if (b.type != BLOCK_FIRMWARE || codeLength(b) == 0) continue;
        // Key stream and chaining byte start afresh in every block.
        uint8_t prev = 0;
        uint8_t* code = b.data + 4;
        for (uint32_t j = 0, n = codeLength(b); j < n; j++) {
            // Each code byte is XORed with its key-stream byte and the previous decoded byte; the
            // load address in front of the code is left as it is.
            uint8_t plain = uint8_t(code[j] ^ stream[j % 16] ^ prev);
            code[j] = plain;
            prev = plain;
        }
    }
    return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, uint32_t count) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool result = false;
    for (const auto& b : blocks) {
        if (b.type != BLOCK_FIRMWARE || !pattern) continue;
        // The search starts at data, so the 4-byte load address is searched too; every match is
        // logged, and any match makes the result true.
        for (int64_t i = 0; i < int64_t(b.length) - int64_t(count); i++) {
            if (memcmp(b.data + i, pattern, count) == 0) {
                Log::log(DEBUG_BirdFile, "Found data at %d\n", int(i));
                result = true;
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return result;
}

std::string BirdFile::infoField(uint32_t offset, uint32_t size) const {
    const BirdBlock* b = firstBlock(BLOCK_INFO);
    // An info block shorter than the layout gives only the bytes it holds.
    if (!b || b->length <= offset) return {};
    // n is capped at what the block holds past offset, so a short block yields a shorter string;
    // the bytes are copied as they are, NULs included.
    uint32_t n = std::min(size, b->length - offset);
    return std::string(reinterpret_cast<const char*>(b->data + offset), n);
}

bool BirdFile::ValidateModel(const char* modelName) const {
    if (!firstBlock(BLOCK_INFO) || !modelName) return false;
    std::string field = GetModel();
    size_t n = strlen(modelName);
    // A prefix match: the given name must equal the start of the trimmed model field, e.g. "ABC"
    // matches "ABC-12", and an empty name matches any model.
    if (n > field.size() || field.compare(0, n, modelName) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(),
             modelName);
    return true;
}

std::string BirdFile::GetModel() const {
    // The model is the fourth 16-byte info field.
    std::string field = infoField(48, 16);
    while (!field.empty() && field.back() == ' ')
        field.pop_back();
    return field;
}

uint32_t BirdFile::GetSerialNumber() const {
    std::string text = infoField(32, 8);
    // strtoul stops at the first non-hex character, so text that does not start with hex digits
    // gives 0.
    return uint32_t(strtoul(text.c_str(), nullptr, 16));
}

uint32_t BirdFile::GetBuild() const {
    std::string text = infoField(0, 15);
    // The build is read as decimal from the first field's first 15 bytes; a field without leading
    // digits gives 0.
    return uint32_t(strtoul(text.c_str(), nullptr, 10));
}

std::string BirdFile::GetVersion() const {
    std::string text = infoField(16, 15);
    // The two-character std::string holds a real NUL, which a plain C-string argument would end
    // at; the version is cut at the first space or NUL.
    size_t cut = text.find_first_of(std::string(" \0", 2));
    return cut == std::string::npos ? text : text.substr(0, cut);
}

bool BirdFile::DumpBlocks(uint8_t type) const {
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    std::string column;
    for (const auto& b : blocks) {
        if (b.type != type) continue;
        for (uint32_t i = 0; i < b.length; i++) {
            // Rows hold 50 bytes; the printable text of a row is printed at the start of the next
            // row, so the first row begins with an empty column, and non-printing bytes show as
            // spaces.
            if (i % 50 == 0) {
                printf(" %s\r\n%06d: ", column.c_str(), int(i));
                column.clear();
            }
            printf("%02X ", b.data[i]);
            column += isprint(b.data[i]) ? char(b.data[i]) : ' ';
        }
        printf(" %s\n", column.c_str());
        column.clear();
    }
    printf("\n");
    return true;
}
