// Serial_SDPLoader - the serial download protocol over a UART (POSIX serial port)
#include "Serial_SDPLoader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "Log.h"

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

Serial_SDPLoader::~Serial_SDPLoader() {
    if (port.fd >= 0) {
        tcflush(port.fd, TCIOFLUSH);
        close(port.fd);
    }
}

bool Serial_SDPLoader::init() {
    if (port.fd >= 0) return true;
    if (port.path.empty()) return false;
    port.fd = open(port.path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (port.fd < 0) {
        Log::log(DEBUG_iMXSerial, "Cannot open %s: %s\n", port.path.c_str(), strerror(errno));
        return false;
    }
    if (!isatty(port.fd)) {
        Log::log(DEBUG_iMXSerial, "%s is not a terminal\n", port.path.c_str());
        close(port.fd);
        port.fd = -1;
        return false;
    }
    termios& t = port.settings;
    tcgetattr(port.fd, &t);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    for (cc_t& c : t.c_cc)
        c = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(port.fd, TCSAFLUSH, &t);
    if (size_t fill = (kCommandBytes - stray % kCommandBytes) % kCommandBytes) {
        Log::log(DEBUG_iMXSerial, "Completing a command of %zu stray bytes\n",
                 size_t(stray % kCommandBytes));
        std::vector<uint8_t> zeros(fill + 1, 0); // the first byte stands for the report id
        if (writeData(zeros) < 0) return false;
    }
    // Some adapters need a moment after the line settings change; whatever the ROM says
    // to the completed command goes with the queues.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    tcflush(port.fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (port.fd < 0) return -1;
    if (bytes.size() < 2) return 0;
    const uint8_t* p = bytes.data() + 1;
    size_t left = bytes.size() - 1, done = 0;
    auto lastProgress = Clock::now();
    while (done < left) {
        ssize_t n = write(port.fd, p + done, left - done);
        if (n > 0) {
            done += size_t(n);
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Log::log(DEBUG_iMXSerial, "Serial write failed: %s\n", strerror(errno));
            return -1;
        }
        // Bounded: a line that accepts nothing (an adapter gone, a peer that stopped
        // reading) must not hold a recovery forever.
        if (Clock::now() - lastProgress > std::chrono::milliseconds(kStallLimitMs)) {
            Log::log(DEBUG_iMXSerial, "Serial write accepted nothing for %u ms\n", kStallLimitMs);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The bytes take their time on the wire (10 bits each at 115200 baud) even where
    // the driver took them at once, as a pseudo-terminal does: the reply wait after a
    // write must start once the chip can have had them all.
    auto now = Clock::now();
    if (lineIdleAt < now) lineIdleAt = now;
    lineIdleAt += std::chrono::microseconds(uint64_t(done) * 10 * 1000000 / kBaud);
    std::this_thread::sleep_until(lineIdleAt);
    return drain() ? ssize_t(done) : -1;
}

// Waits until the line has sent what the driver still holds, so that the reply wait
// that follows a write starts when the chip has had all of it; on a slow line several
// kilobytes may still be queued. Bounded like the write itself.
bool Serial_SDPLoader::drain() {
    int queued = 0, before = -1;
    auto lastProgress = Clock::now();
    while (ioctl(port.fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        if (queued != before) {
            before = queued;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > std::chrono::milliseconds(kStallLimitMs)) {
            Log::log(DEBUG_iMXSerial, "Serial line sent nothing for %u ms\n", kStallLimitMs);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& reply, uint32_t waitMs) {
    if (port.fd < 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    ssize_t total = 0;
    for (;;) {
        while (size_t(total) < kMaxRead) {
            uint8_t buffer[256];
            ssize_t n = read(port.fd, buffer, std::min(sizeof buffer, kMaxRead - size_t(total)));
            if (n <= 0) break;
            reply.insert(reply.end(), buffer, buffer + n);
            total += n;
        }
        auto now = Clock::now();
        if (now >= deadline || size_t(total) >= kMaxRead) break;
        // An answer is the HAB mode and one word: once that much is in and the line has
        // gone quiet, the chip has said it, and the rest of the wait is not sat out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        int wait = int(left.count()) + 1;
        bool answered = size_t(total) >= kAnswerBytes;
        if (answered) wait = std::min(wait, kQuietMs);
        pollfd p = {port.fd, POLLIN, 0};
        int rc = poll(&p, 1, wait);
        if (rc == 0 && answered) break;
        if (rc < 0 && errno != EINTR) break;
    }
    return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index,
                                         uint32_t& value) {
    if (index > 15 || reply.size() < (size_t(index) + 2) * 4) return false;
    const uint8_t* p = reply.data() + index + 4;
    value |= uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
}
