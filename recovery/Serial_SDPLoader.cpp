// Serial_SDPLoader - the serial download protocol over a UART (the serial transport)
#include "Serial_SDPLoader.h"
#include "aMisuse.h"

#include <algorithm>
#include <thread>

#include "Log.h"
#include "aStreamSerial.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes whatever the line holds now; false when the port failed.
bool discardInput(aStreamRef stream) {
    uint8_t byte = 0;
    aErr err = aErrNone;
    while ((err = aStream_Read(stream, &byte, 1)) == aErrNone) {
    }
    return err == aErrNotReady;
}

} // namespace

Serial_SDPLoader::~Serial_SDPLoader() {
    if (stream) aStream_Destroy(&stream);
}

bool Serial_SDPLoader::init() {
    if (stream) return true;
    if (path.empty()) return false;
    int baud = aStreamSerial_BaudIndex(kBaud);
    aErr err = aStream_CreateSerial(path.c_str(), uint32_t(baud), false, 0, 0, &stream);
    if (err != aErrNone) {
        Log::log(DEBUG_iMXSerial, "Cannot open %s: %s\n", path.c_str(), aError_GetErrorText(err));
        stream = nullptr;
        return false;
    }
    if (size_t fill = (kCommandBytes - stray % kCommandBytes) % kCommandBytes) {
        Log::log(DEBUG_iMXSerial, "Completing a command of %zu stray bytes\n",
                 size_t(stray % kCommandBytes));
        std::vector<uint8_t> zeros(fill + 1, 0); // the first byte stands for the report id
        if (writeData(zeros) < 0) return false;
    }
    // Some adapters need a moment after the line settings change; whatever the ROM says
    // to the completed command is dropped with it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return discardInput(stream);
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (!stream) return -1;
    if (bytes.size() < 2) return 0;
    const uint8_t* p = bytes.data() + 1;
    size_t left = bytes.size() - 1, done = 0;
    while (done < left) {
        size_t piece = std::min(kWritePiece, left - done);
        // The transport's write ends once the line has sent the piece, or at the piece's
        // time on the wire plus a margin: a line that accepts nothing (an adapter gone, a
        // peer that stopped reading) cannot hold a recovery forever.
        aErr err = aStream_Write(stream, p + done, piece);
        if (err != aErrNone) {
            Log::log(DEBUG_iMXSerial, "Serial write failed: %s\n", aError_GetErrorText(err));
            return -1;
        }
        done += piece;
    }
    // The bytes take their time on the wire (10 bits each at 115200 baud) even where
    // the driver took them at once, as a pseudo-terminal does: the reply wait after a
    // write must start once the chip can have had them all.
    auto now = Clock::now();
    if (lineIdleAt < now) lineIdleAt = now;
    lineIdleAt += std::chrono::microseconds(uint64_t(done) * 10 * 1000000 / kBaud);
    std::this_thread::sleep_until(lineIdleAt);
    return ssize_t(done);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& reply, uint32_t waitMs) {
    if (!stream) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    ssize_t total = 0;
    for (;;) {
        uint8_t byte = 0;
        while (size_t(total) < kMaxRead && aStream_Read(stream, &byte, 1) == aErrNone) {
            reply.push_back(byte);
            total++;
        }
        auto now = Clock::now();
        if (now >= deadline || size_t(total) >= kMaxRead) break;
        // An answer is the HAB mode and one word: once that much is in and the line has
        // gone quiet, the chip has said it, and the rest of the wait is not sat out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        int wait = int(left.count()) + 1;
        bool answered = size_t(total) >= kAnswerBytes;
        if (answered) wait = std::min(wait, kQuietMs);
        aErr err = aStream_WaitReadable(stream, uint32_t(wait));
        if (err == aErrTimeout && answered) break;
        if (err != aErrNone && err != aErrTimeout) break;
    }
    return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index,
                                         uint32_t& value) {
    if (aMISUSE(index > 15)) return false;
    if (reply.size() < (size_t(index) + 2) * 4) return false;
    const uint8_t* p = reply.data() + index + 4;
    value |= uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
}
