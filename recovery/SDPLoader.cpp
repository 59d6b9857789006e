// SDPLoader - the i.MX ROM's serial download protocol: put a loader into RAM and start it
#include "SDPLoader.h"
#include "aMisuse.h"

#include <algorithm>

#include "Log.h"

namespace {

// Report id 1 starts each 17-byte command and id 2 starts each data report of up to kDataPiece
// bytes.
constexpr uint8_t kCommandReport = 1, kDataReport = 2;
// Written to byte 7, just after the address, in the commands that carry a count.
constexpr uint8_t kFormat32 = 0x20;

// Most significant byte first: 0x401F4410 becomes 40 1F 44 10 at v[at..at+3].
void putBE32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = uint8_t(x >> 24);
    v[at + 1] = uint8_t(x >> 16);
    v[at + 2] = uint8_t(x >> 8);
    v[at + 3] = uint8_t(x);
}

// Report id, the command word twice, then the fields; the rest stays zero.
std::vector<uint8_t> command(uint8_t code, uint32_t address) {
    // Layout: id at 0, command code at 1 and 2, address at 3 to 6, format at 7, count at 8 to 11,
    // zeros to 16.
    std::vector<uint8_t> c(17, 0);
    c[0] = kCommandReport;
    c[1] = c[2] = code;
    putBE32(c, 3, address);
    return c;
}

} // namespace

void SDPLoader_Dump(const uint8_t* bytes, size_t length) {
    // Returning here skips one log call per byte when the package is off.
    if (!(Log::ActivePackages() & DEBUG_iMXSerial)) return;
    for (size_t i = 0; i < length; i++)
        Log::log(DEBUG_iMXSerial, "%X ", bytes[i]);
    Log::log(DEBUG_iMXSerial, "\n");
}

std::vector<uint8_t> SDPLoader::errorStatusCommand() {
    // Used as the liveness probe, since any answer word shows the ROM is listening.
    return command(0x05, 0);
}

std::vector<uint8_t> SDPLoader::writeFileCommand(uint32_t address, uint32_t count) {
    auto c = command(0x04, address);
    c[7] = kFormat32;
    putBE32(c, 8, count);
    return c;
}

std::vector<uint8_t> SDPLoader::jumpCommand(uint32_t address) {
    return command(0x0B, address);
}

std::vector<uint8_t> SDPLoader::readRegisterCommand(uint32_t address) {
    auto c = command(0x01, address);
    c[7] = kFormat32;
    // Asks for one 32-bit word.
    putBE32(c, 8, 4);
    return c;
}

bool SDPLoader::setLoader(SDPLoader_Interface* t) {
    // A set transport cannot be replaced, and ownership of t passes only when true is returned.
    if (aMISUSE(!t || transport)) return false;
    transport.reset(t);
    return true;
}

aErr SDPLoader::init() {
    if (aMISUSE(!transport)) return aErr(1);
    return transport->init() ? aErrNone : aErrIO;
}

ssize_t SDPLoader::_send(const std::vector<uint8_t>& bytes) {
    SDPLoader_Dump(bytes.data(), bytes.size());
    return transport->writeData(bytes);
}

ssize_t SDPLoader::_receive(std::vector<uint8_t>& reply, uint32_t waitMs) {
    // readData appends, so only the bytes added by this call are dumped.
    size_t before = reply.size();
    ssize_t n = transport->readData(reply, waitMs);
    if (reply.size() > before) SDPLoader_Dump(reply.data() + before, reply.size() - before);
    return n;
}

bool SDPLoader::_expectResponse(const std::vector<uint8_t>& reply) {
    uint32_t value = 0;
    // Any word counts here, whereas _expectAck also needs kAcknowledge.
    return transport->getDataFromBuffer(reply, 0, value);
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& reply) {
    uint32_t value = 0;
    return transport->getDataFromBuffer(reply, 0, value) && value == kAcknowledge;
}

bool SDPLoader::_isConnectionAlive() {
    if (aMISUSE(!transport)) return false;
    // Up to kLivenessAttempts probes, each waiting up to kReplyWaitMs for an answer; true on the
    // first one answered.
    for (int attempt = 0; attempt < kLivenessAttempts; attempt++) {
        ssize_t written = _send(errorStatusCommand());
        // A negative write result is logged as 0 so it fits %zu.
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(std::max<ssize_t>(written, 0)));
        std::vector<uint8_t> reply;
        ssize_t got = _receive(reply, kReplyWaitMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        if (_expectResponse(reply)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(const std::vector<uint8_t>& data, uint32_t address) {
    if (!_isConnectionAlive()) return NoAnswer;
    ssize_t res = _send(writeFileCommand(address, uint32_t(data.size())));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
    int total = 0;
    int loop = 0;
    for (size_t offset = 0; offset < data.size(); loop++) {
        std::vector<uint8_t> early;
        // A wait of 0 only polls; the ROM stays silent while data arrives, so anything heard now
        // ends the transfer.
        _receive(early, 0);
        if (!early.empty()) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return SpokeEarly;
        }
        // The last piece takes what remains: 2500 bytes go as 1024, 1024 and 452, in reports of
        // 1025, 1025 and 453 bytes.
        size_t piece = std::min(kDataPiece, data.size() - offset);
        std::vector<uint8_t> report(1 + piece);
        report[0] = kDataReport;
        std::copy_n(data.begin() + long(offset), piece, report.begin() + 1);
        offset += piece;
        res = _send(report);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 res, total + int(std::max<ssize_t>(res, 0)), loop, long(offset),
                 ssize_t(report.size()));
        // A transport that gave up (a vanished adapter, a stalled line) ends the transfer:
        // the chip cannot report completion for bytes it never got.
        if (res < 0) {
            Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
            return NotCompleted;
        }
        // Sums the transport's write counts, which include each report's id byte.
        total += int(res);
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> reply;
    // A single read after the last piece; success needs its first word to equal kWriteComplete.
    _receive(reply, kReplyWaitMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    uint32_t word = 0;
    if (transport->getDataFromBuffer(reply, 0, word) && word == kWriteComplete) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return Success;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return NotCompleted;
}

void SDPLoader::startLoader(uint32_t address) {
    // Without a transport, nothing is sent.
    if (!transport) return;
    ssize_t res = _send(jumpCommand(address));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
    std::vector<uint8_t> reply;
    // The reply is read and dropped, so it is not left on the line.
    _receive(reply, kReplyWaitMs);
}

bool SDPLoader::_readRegister(uint32_t address, uint32_t& value) {
    ssize_t res = _send(readRegisterCommand(address));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
    std::vector<uint8_t> reply;
    _receive(reply, kReplyWaitMs);
    // getDataFromBuffer ORs into value, which is why callers pass zeroed words.
    return transport->getDataFromBuffer(reply, 0, value);
}

int SDPLoader::getFingerprint(uint64_t& id) {
    if (!_isConnectionAlive()) return NoAnswer;
    uint32_t low = 0, high = 0;
    // Low word first; if the high read fails, id already holds the low bits.
    if (!_readRegister(kFuseLow, low)) return RegisterFailed;
    id |= low;
    if (!_readRegister(kFuseHigh, high)) return RegisterFailed;
    // id ends as high << 32 | low, ORed onto whatever id held.
    id |= uint64_t(high) << 32;
    return Success;
}
