// Updater - fingerprint and recovery of a module through its chip's ROM bootloader
#include <algorithm>
#include <cstdio>
#include <string>
#include <stdexcept>
#include <vector>

#include "Log.h"
#include "NXPSerial.h"
#include "RecoveryImx.h"
#include "Updater.h"
#include "aTime.h"

namespace {

using enum UpdaterDisplayInterface::Level;
constexpr uint8_t kFamilyImx = 1;
constexpr uint8_t kFamilyLpc = 2;
constexpr uint32_t kFingerprintRate = 115200;
constexpr uint32_t kChunk = 4096;
constexpr uint32_t kLastSector = 29;
constexpr uint32_t kRemappedBytes = 64;
constexpr uint32_t kCopyUnit = 256;
// The chip's RAM banks, where a starting image's stack must lie: local SRAM and the
// AHB SRAM banks of the largest parts of the family.
constexpr struct { uint32_t base, size; } kRam[] = {{0x10000000, 0x8000}, {0x2007C000, 0x8000}};

// The echo state the fingerprint step left the chip in, for the write step's session.
bool lpcEchoAfterFingerprint = true;

uint32_t roundUp(uint32_t n, uint32_t unit) {
    return (n + unit - 1) / unit * unit;
}

uint32_t littleEndian(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Firmware blocks in file order up to the 8-byte block that ends a transfer.
std::vector<BirdBlock> transferBlocks(const BirdFile& image) {
    std::vector<BirdBlock> blocks;
    for (const auto& b : image.FindBlocks(BLOCK_FIRMWARE)) {
        if (b.length == 8) break;
        blocks.push_back(b);
    }
    return blocks;
}

// Why the decoded image is no code this chip can start, or empty when it is: its vector
// table must give a stack inside the chip's RAM and core exception handlers (reset to
// usage fault) inside flash, in Thumb state. A file keyed to another chip decodes to
// bytes that fail this.
std::string lpcVectorProblem(const std::vector<BirdBlock>& blocks, const Fingerprint& key) {
    const BirdBlock* start = nullptr;
    for (const BirdBlock& b : blocks)
        if (b.length >= 4 && b.address == 0) start = &b;
    if (!start) return "it holds no firmware at address 0, where the chip starts";
    if (start->length - 4 < 32) return "its firmware at address 0 is too short for a vector table";
    const uint8_t* vectors = start->data + 4;
    char id[64];
    snprintf(id, sizeof id, "[ %08X %08X %08X %08X ]", key.word[0], key.word[1], key.word[2],
             key.word[3]);
    std::string notForThisChip = std::string("its firmware is no code this chip can start: the "
                                             "file does not match this chip's fingerprint ") +
                                 id + " (or is damaged)";
    uint32_t stack = littleEndian(vectors);
    bool inRam = false;
    for (auto r : kRam)
        inRam = inRam || (stack > r.base && stack - r.base <= r.size && stack % 4 == 0);
    if (!inRam) return notForThisChip;
    for (int i = 1; i <= 6; i++) {
        uint32_t handler = littleEndian(vectors + 4 * i);
        if (!(handler & 1) || (handler & ~1u) >= NXPSerialClass::FLASH_END) return notForThisChip;
    }
    return {};
}

// Why the image cannot be written whole into LPC flash, or empty when it can. Run before
// anything is erased, so a file that would fail half-way never leaves a chip blank.
std::string lpcImageProblem(const BirdFile& image, const Fingerprint& key) {
    if (image.BlocksCutShort()) return "its block table is damaged";
    auto blocks = transferBlocks(image);
    if (blocks.empty()) return "it holds no firmware";
    struct Span {
        uint32_t start, end;
        size_t block;
    };
    std::vector<Span> spans;
    for (size_t i = 0; i < blocks.size(); i++) {
        const BirdBlock& b = blocks[i];
        std::string which = "firmware block " + std::to_string(i + 1);
        if (b.length < 4) return which + " is shorter than its address";
        uint32_t payload = b.length - 4;
        if (payload % 4 != 0) return which + " is not a whole number of words";
        if (b.address % kCopyUnit != 0) return which + " does not start on a 256-byte boundary";
        // What the copies program: the payload, padded to the chip's smallest copy.
        uint64_t end = uint64_t(b.address) + roundUp(payload, kCopyUnit);
        if (end > NXPSerialClass::FLASH_END) return which + " does not fit in flash";
        if (payload) spans.push_back({b.address, uint32_t(end), i + 1});
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    for (size_t i = 1; i < spans.size(); i++)
        if (spans[i].start < spans[i - 1].end) {
            size_t a = std::min(spans[i - 1].block, spans[i].block);
            size_t b = std::max(spans[i - 1].block, spans[i].block);
            return "firmware blocks " + std::to_string(a) + " and " + std::to_string(b) +
                   " overlap in flash (256-byte copies)";
        }
    return lpcVectorProblem(blocks, key);
}

// Writes one chunk through the RAM staging buffer and checks what reached flash. The
// chunk goes to RAM padded with erased bytes to the next 256, so that no copy programs
// stale RAM; the padded length is copied in pieces of the chip's copy sizes, each into
// the sectors prepared for exactly its range.
bool writeChunk(NXPSerialClass& chip, const uint8_t* data, uint32_t size, uint32_t address) {
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    uint32_t padded = roundUp(size, kCopyUnit);
    std::vector<uint8_t> staged(padded, 0xFF);
    std::copy_n(data, size, staged.begin());
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", int(size),
             address);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", int(padded), ram);
    if (chip.Write(ram, padded, staged.data()) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return false;
    }
    for (uint32_t at = 0; at < padded;) {
        uint32_t length = kCopyUnit;
        for (uint32_t allowed : {4096u, 1024u, 512u})
            if (allowed <= padded - at) {
                length = allowed;
                break;
            }
        uint32_t first = NXPSerialClass::SectorFromAddress(address + at);
        uint32_t last = NXPSerialClass::SectorFromAddress(address + at + length - 1);
        Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", int(first),
                 int(last));
        if (chip.Prepare(first, last) != aErrNone) {
            Log::log(DEBUG_Updater, "\t Prepare failed\n");
            return false;
        }
        Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", int(length), ram + at,
                 address + at);
        if (chip.CopyToFlash(address + at, ram + at, length) != aErrNone) {
            Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
            return false;
        }
        at += length;
    }
    // One command round trip per chunk: the chip compares on its side, no data return.
    // In ISP mode the first 64 bytes of flash show the boot ROM's vectors, so they are
    // left out of the comparison.
    uint32_t skip = address < kRemappedBytes ? std::min(size, kRemappedBytes - address) : 0;
    if (skip < size && chip.Compare(address + skip, ram + skip, size - skip) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Flash differs from what was written\n");
        return false;
    }
    return true;
}

bool writeBlock(UpdaterDisplayInterface& display, NXPSerialClass& chip, const BirdBlock& block) {
    const uint8_t* payload = block.data + 4;
    uint32_t size = block.length - 4, address = block.address;
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", int(size),
             address);
    display.display_progress(true);
    for (uint32_t offset = 0; offset < size;) {
        uint32_t chunk = std::min(kChunk, size - offset);
        if (!writeChunk(chip, payload + offset, chunk, address)) {
            display.display_progress(false);
            return false;
        }
        address += chunk;
        offset += chunk;
        display.update_progress(double(offset) / size, nullptr);
    }
    display.display_progress(false);
    return true;
}

bool lpcSteps(UpdaterDisplayInterface& display, BirdFile& image, const std::string& serial_port,
              uint32_t baud_rate, bool& started);

// The chip is still synchronised from the fingerprint step: no new handshake.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image,
                           const std::string& serial_port, uint32_t baud_rate,
                           const Fingerprint& fingerprint) {
    // The chip's ROM starts only an image whose first eight vector words sum to zero: the
    // tool sets that word, as chip programmers do, so a file need not carry it.
    image.ReplaceVectorChecksum();
    std::string problem = lpcImageProblem(image, fingerprint);
    if (!problem.empty()) {
        display.message(Error, "Cannot recover from %s: %s", image.path.c_str(), problem.c_str());
        return false;
    }
    bool started = false;
    if (lpcSteps(display, image, serial_port, baud_rate, started)) return true;
    // Each step logs its own detail; the user learns that the chip was not written.
    if (!started) display.message(Error, "Failed to transfer firmware");
    return false;
}

// started: the final step was reached and reported its own failure.
bool lpcSteps(UpdaterDisplayInterface& display, BirdFile& image, const std::string& serial_port,
              uint32_t baud_rate, bool& started) {
    NXPSerialClass chip;
    if (chip.Connect(serial_port.c_str(), baud_rate) != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", serial_port.c_str());
        return false;
    }
    chip.AssumeEcho(lpcEchoAfterFingerprint);
    // Echo off first, and its result checked: a chip that does not take it is told
    // nothing else, and its flash stays as it was.
    if (chip.SetEcho(false) != aErrNone) {
        if (chip.BaudRate() != kFingerprintRate)
            display.message(Error,
                            "The chip did not answer at %u baud: its bootloader keeps the %u baud "
                            "the fingerprint was read at. Run again without -o, or with -o %u",
                            chip.BaudRate(), kFingerprintRate, kFingerprintRate);
        Log::log(DEBUG_Network, "Could not switch the echo off\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (chip.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (chip.Prepare(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (chip.Erase(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return false;
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.path.c_str());
    auto all = image.FindBlocks(BLOCK_FIRMWARE);
    int shown = int(all.size()) - 1;
    uint32_t total = 0;
    auto blocks = transferBlocks(image);
    for (size_t n = 0; n < blocks.size(); n++) {
        display.message(Info, "Transferring firmware block %d of %d, %d bytes", int(n + 1), shown,
                        int(blocks[n].length - 4));
        if (!writeBlock(display, chip, blocks[n])) return false;
        total += blocks[n].length - 4;
    }
    display.message(Info, "Transferred %d blocks, %d total bytes", shown, int(total));
    started = true;
    aErr err = chip.SetEcho(true);
    if (err != aErrNone) {
        // The chip was not started: the recovery has not finished.
        display.message(Error, "Recovery Error transfering data to device ==> [%d, %s]", int(err),
                        aError_GetErrorText(err));
        return false;
    }
    display.message(Info, "Rebooting Device");
    chip.ExecuteFrom(0);
    return true;
}

// stray: what the attempt sent, for an i.MX ROM on the same port to make up for.
bool _get_fingerprint_lpc(const std::string& serial_port, uint32_t baud_rate,
                          Fingerprint& fingerprint, uint64_t& stray) {
    NXPSerialClass chip;
    struct Count {
        NXPSerialClass& chip;
        uint64_t& sent;
        ~Count() { sent = chip.BytesSent(); }
    } count{chip, stray};
    aErr err = chip.Connect(serial_port.c_str(), baud_rate);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", int(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    if ((err = chip.Sync()) != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 int(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (chip.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    for (int i = 0; i < 4; i++)
        fingerprint.word[i] = chip.DeviceID()[i];
    lpcEchoAfterFingerprint = chip.Echo();
    return true;
}

} // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serial_port,
                              uint32_t serial_number, const std::string& bird_file,
                              uint32_t baud_rate, bool reset_after) {
    uint64_t stray = 0;
    if (_get_fingerprint_lpc(serial_port, baud_rate, fingerprint, stray)) {
        chip_family = kFamilyLpc;
        return true;
    }
    chip_family = kFamilyImx;
    return _get_fingerprint_imx(display, *this, serial_port, serial_number, bird_file, fingerprint,
                                reset_after, stray);
}

bool Updater::Recover_Firmware(const std::string& serial_port, uint32_t build_number,
                               uint32_t baud_rate, uint32_t serial_number,
                               const std::string& bird_file, bool) {
    uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, serial_port, serial_number, bird_file, kFingerprintRate,
                         false)) {
        display.message(Error, "Could not get Device Identifier");
        return false;
    }
    uint32_t build = 0;
    if (bird_file.empty()) {
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, serial_number, build,
                                                  server_url)) {
            display.message(Error, "Failed to retrieve recovery information from Pelmora server");
            return false;
        }
        if (build_number != 0) build = build_number;
    }
    BirdFile image;
    try {
        image = load_bird("Recovering", bird_file, serial_number, build, true);
    } catch (const std::runtime_error&) {
        display.message(Error, "Failed to load bird file");
        return false;
    }
    if (image.hasSerialOffsets) {
        display.message(Error, "Updater does not support offline recovery");
        return false;
    }
    bool result = false;
    if (chip_family == kFamilyImx) {
        result = _recover_firmware_imx(display, image, serial_number, use_uei_bytes, fingerprint) &&
                 _verify_recovered(image.GetSerialNumber(), image);
    } else if (chip_family == kFamilyLpc) {
        image.DecodeFirmwareBlocks(fingerprint.word);
        result = _recover_firmware_lpc(display, image, serial_port, baud_rate, fingerprint);
    } else {
        display.message(Error, "Unknown device");
    }
    display.message(Info, "Update time: %.4f sec", double(aTime_GetMSTicks() - start) / 1000.0);
    return result;
}
