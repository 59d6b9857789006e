// SimLpcChip - an LPC17xx ROM bootloader (ISP over UART) on a pseudo-terminal
#include "SimLpcChip.h"

#include "SimUtil.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sstream>
#include <termios.h>
#include <unistd.h>

#include "aAtomicFile.h"

namespace {

// The flash spans 0 to 0x7FFFF; sectorOf splits it into sectors 0 to 29, which is why doPrepare
// rejects any sector above 29.
constexpr uint32_t kFlashSize = 0x80000;
// Two RAM windows of the same size, each backed by its own vector; ram() resolves an address into
// one of them or into neither.
constexpr uint32_t kSramBase = 0x10000000, kAhbBase = 0x2007C000, kRamSize = 0x8000;
// Each checksum covers at most 20 lines of at most 45 bytes, so at most 900 bytes.
constexpr uint32_t kLinesPerChecksum = 20, kBytesPerLine = 45;
constexpr uint32_t kRemappedBytes = 64; // boot ROM vectors hide the start of sector 0 in ISP
// The code read protection word in flash and its level 2 value.
constexpr uint32_t kCrpAddress = 0x2FC, kCrp2 = 0x87654321;

// ISP status codes the chip answers.
enum : int {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_PREPARED = 9,
    COMPARE_ERROR = 10,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
    CODE_READ_PROTECTION_ENABLED = 19,
};

// Every due time in in, out, busyUntil, inClock and outClock is in these nanoseconds, even where a
// field is named dueUs.
uint64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// The host's line rate on the pseudo-terminal (its termios, seen through the master).
uint32_t hostRate(int master) {
    static const struct {
        speed_t code;
        uint32_t rate;
    } rates[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},    {B9600, 9600},
                 {B19200, 19200},   {B38400, 38400},   {B57600, 57600},  {B115200, 115200},
                 {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    termios t{};
    // 0 means the rate is unknown: the attributes could not be read, or the speed is not in the
    // table. receive skips its rate check when the rate is 0.
    if (tcgetattr(master, &t) != 0) return 0;
    speed_t code = cfgetispeed(&t);
    for (auto r : rates)
        if (r.code == code) return r.rate;
    return 0;
}

// Sixteen 4 KiB sectors come first, then 32 KiB sectors. For example, 0x0FFF gives 0, 0x12345
// gives 16 + 0x2345 / 0x8000 = 16, and 0x7FFFF gives 16 + 13 = 29.
uint32_t sectorOf(uint32_t address) {
    return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

// This is the inverse of sectorOf: sectorStart(17) = 0x10000 + 0x8000 = 0x18000.
uint32_t sectorStart(uint32_t sector) {
    return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Uuencoding of the low six bits, with zero sent as '`' instead of a space. A full 45-byte line
// gets the length character 45 + 32 = 'M'.
char sixBits(uint32_t v) {
    v &= 0x3F;
    return v == 0 ? '`' : char(v + 32);
}

} // namespace

// Returns the error text, or empty when the option is taken. On failure c may already be partly
// changed: an id whose third word is bad still has its first two words stored.
std::string SimLpc_Option(SimLpcConfig& c, const std::string& key, const std::string& value) {
    uint64_t n = 0;
    bool b = false;
    std::string bad = "bad value for " + key + ": " + value;
    if (key == "id") {
        // W0,W1,W2,W3 in hexadecimal (commas or dashes between them).
        std::string text = value;
        std::replace(text.begin(), text.end(), '-', ',');
        std::istringstream in(text);
        std::string word;
        int i = 0;
        while (std::getline(in, word, ',')) {
            // A fifth word, a word longer than eight digits, or a word that is not hexadecimal
            // rejects the whole value.
            if (i == 4 || word.size() > 8 || !SimUtil_Number(word, UINT32_MAX, n, 16)) return bad;
            c.id[i++] = uint32_t(n);
        }
        if (i != 4) return bad + " (four hexadecimal words W0,W1,W2,W3)";
    } else if (key == "part-id" || key == "module-serial") {
        if (!SimUtil_Number(value, UINT32_MAX, n, key == "module-serial" ? 16 : 0)) return bad;
        (key == "part-id" ? c.partId : c.moduleSerial) = uint32_t(n);
    } else if (key == "boot-version") {
        unsigned major = 0, minor = 0;
        char rest = 0;
        // The trailing %c catches extra text. "2.1" converts two fields and is taken; "2.1x"
        // converts three and is refused.
        if (sscanf(value.c_str(), "%u.%u%c", &major, &minor, &rest) != 2 || major > 255 ||
            minor > 255)
            return bad + " (MAJOR.MINOR)";
        c.bootMajor = uint8_t(major);
        c.bootMinor = uint8_t(minor);
    } else if (key == "baud") {
        if (!SimUtil_Number(value, 4000000, n)) return bad;
        c.baud = uint32_t(n);
    } else if (key == "module-model") {
        if (!SimUtil_Number(value, 255, n)) return bad;
        c.moduleModel = uint8_t(n);
    } else if (key == "resync" || key == "silent" || key == "crp" || key == "noise") {
        if (!SimUtil_Boolean(value, b)) return bad;
        (key == "resync"   ? c.resync
         : key == "silent" ? c.silent
         : key == "crp"    ? c.crp
                           : c.noise) = b;
    } else if (key == "erase-us" || key == "program-us") {
        // Per sector erased, per 256 bytes programmed.
        if (!SimUtil_Number(value, 10000000, n)) return bad;
        (key == "erase-us" ? c.eraseUsPerSector : c.programUsPer256) = uint32_t(n);
    } else if (key == "resend-at") {
        // N[,COUNT]: the Nth checksum and the COUNT - 1 after it are answered RESEND.
        size_t comma = value.find(',');
        // With no comma, only the Nth checksum is faulted. For "5,2", checksums 5 and 6 are
        // answered RESEND.
        uint64_t count = 1;
        if (!SimUtil_Number(value.substr(0, comma), 1000000, n) || n == 0 ||
            (comma != std::string::npos &&
             !SimUtil_Number(value.substr(comma + 1), 1000000, count)))
            return bad + " (N[,COUNT])";
        c.resendAt = int(n);
        c.resends = int(count);
    } else if (key == "refuse") {
        // Letters, each optionally followed by the first argument it is refused with only.
        for (size_t i = 0; i < value.size(); i++)
            if (!isupper(static_cast<unsigned char>(value[i])) &&
                !(i > 0 && isdigit(static_cast<unsigned char>(value[i]))))
                return bad + " (command letters, each with an optional first argument)";
        c.refuse = value;
    } else if (key == "flash") {
        // The file is only checked for reading here; the constructor is what loads it.
        FILE* f = fopen(value.c_str(), "rb");
        if (!f) return "cannot read " + value;
        fclose(f);
        c.flashImage = value;
    } else if (key == "silent-after") {
        if (!SimUtil_Number(value, UINT32_MAX, n)) return bad;
        c.silentAfter = n;
    } else {
        return "unknown chip option " + key;
    }
    return {};
}

SimLpcChip::SimLpcChip(const SimLpcConfig& c)
    : config(c), baud(c.baud), flashBytes(kFlashSize, 0xFF), sram(kRamSize, 0),
      ahbRam(kRamSize, 0) {
    // The file fills flash from address 0. With no image, flash stays all 0xFF, as erased.
    if (FILE* f = c.flashImage.empty() ? nullptr : fopen(c.flashImage.c_str(), "rb")) {
        size_t n = fread(flashBytes.data(), 1, flashBytes.size(), f);
        (void)n; // a short file leaves the rest erased
        fclose(f);
    }
    // The protection word is stored least significant byte first, which is the order in which
    // doReset reassembles it.
    if (c.crp)
        for (int i = 0; i < 4; i++)
            flashBytes[kCrpAddress + i] = uint8_t(kCrp2 >> (8 * i));
    doReset();
}

void SimLpcChip::reset() {
    // Once the thread runs, the reset is left to it, because it owns the queues. The wait below
    // ends when the loop clears the flag, or after about 2000 ms, or when the chip stops.
    if (!running) return doReset();
    resetRequested = true;
    if (wake[1] >= 0 && write(wake[1], "r", 1) < 0) { /* the loop also wakes within 200 ms */
    }
    // Done when it returns: what the host sends next meets the restarted bootloader.
    for (int i = 0; i < 2000 && resetRequested && running; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Power-on state of the bootloader; the protection level is read from flash here only.
void SimLpcChip::doReset() {
    // The mutex keeps flash() and boots() from seeing a half-reset chip.
    std::lock_guard<std::mutex> hold(mutex);
    state = State::Autobaud;
    echo = true;
    unlocked = false;
    baud = config.baud;
    lineRate = 0;
    busyUntil = 0;
    pending.clear();
    in.clear();
    out.clear();
    std::fill(std::begin(preparedSector), std::end(preparedSector), false);
    uint32_t word = 0;
    for (int i = 3; i >= 0; i--)
        word = word << 8 | flashBytes[kCrpAddress + size_t(i)];
    // crp is taken only at reset. An erase that clears the word leaves crp set until the next
    // reset.
    crp = word == kCrp2;
}

SimLpcChip::~SimLpcChip() {
    stop();
}

std::string SimLpcChip::start() {
    if (running) return "already running";
    // The slave end stays open in slaveHold, so the master keeps working while no host has the pty
    // open.
    std::string why = SimUtil_OpenRawPty(master, slaveHold, ptyPath);
    if (!why.empty()) return why;
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return "cannot make a pipe";
    running = true;
    thread = std::thread([this] { loop(); });
    return {};
}

void SimLpcChip::stop() {
    // The exchange lets only the first stop join the thread. Setting each descriptor to -1
    // afterwards makes a later call, such as the one in the destructor, do nothing.
    if (running.exchange(false)) {
        if (write(wake[1], "x", 1) < 0) { /* the loop also wakes within 200 ms */
        }
        thread.join();
    }
    for (int* fd : {&master, &slaveHold, &wake[0], &wake[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

std::vector<uint8_t> SimLpcChip::flash() {
    std::lock_guard<std::mutex> hold(mutex);
    return flashBytes;
}

int SimLpcChip::boots() {
    std::lock_guard<std::mutex> hold(mutex);
    return bootCount;
}

void SimLpcChip::loop() {
    // A chip keeps its own time whatever the host is doing, and the host gives its answers
    // only so long: on a busy host this thread would answer late where the chip never does.
    // It sleeps in poll between bytes, so it takes the first turn where it may (refused
    // without the right to raise a priority, and then it runs as it is).
    setpriority(PRIO_PROCESS, pid_t(gettid()), -20);
    uint8_t buffer[4096];
    // This is the next time, in ns, at which noise may be queued.
    uint64_t noiseAt = 0;
    while (running) {
        // The reset runs on this thread, between passes, so it never interleaves with receive.
        if (resetRequested) {
            doReset();
            resetRequested = false;
        }
        uint64_t now = nowNs();
        // With noise on, a CRLF is queued at most once per millisecond, and only while fewer than
        // 64 bytes wait to go out.
        if (config.noise && out.size() < 64 && now >= noiseAt) {
            reply("\r\n");
            noiseAt = now + 1000000u;
        }
        // Received bytes are handled in order, each once its arrival time is reached, and none
        // while the flash is busy. This delays commands that follow an erase or a copy.
        while (!in.empty() && in.front().dueUs <= now && now >= busyUntil) {
            Timed t = in.front();
            in.pop_front();
            std::lock_guard<std::mutex> hold(mutex);
            receive(t.byte, t.rate);
        }
        size_t due = 0;
        // Only bytes whose time has come are collected, up to the buffer size.
        while (due < out.size() && due < sizeof buffer && out[due].dueUs <= now) {
            buffer[due] = out[due].byte;
            due++;
        }
        if (due > 0) {
            ssize_t n = write(master, buffer, due);
            // Only the bytes the pty accepted are removed. A short or failed write leaves the rest
            // for a later pass.
            for (ssize_t i = 0; i < n; i++)
                out.pop_front();
        }
        // Without other work, the loop wakes every 200 ms, which is the bound the reset and stop
        // comments rely on.
        uint64_t next = now + 200000000u;
        if (!in.empty()) next = std::min(next, std::max(in.front().dueUs, busyUntil));
        if (config.noise) next = std::min(next, now + 1000000u);
        // Pending output is looked at again no sooner than 1 ms from now, even when its bytes are
        // due earlier.
        if (!out.empty()) next = std::min(next, std::max(out.front().dueUs, now + 1000000u));
        uint64_t wait = next > now ? next - now : 0;
        timespec timeout = {time_t(wait / 1000000000u), long(wait % 1000000000u)};
        pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (ppoll(fds, 2, &timeout, nullptr) <= 0) continue;
        if (!(fds[0].revents & POLLIN)) continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        now = nowNs();
        // One rate, read when the batch is read, is stamped on every byte of the batch.
        uint32_t rate = hostRate(master);
        // Ten bit times per byte, in ns. At 115200 baud that is 10^10 / 115200 = 86805 ns. A baud
        // of 0 means no pacing.
        uint64_t byteNs = baud ? 10000000000ull / baud : 0;
        for (ssize_t i = 0; i < n; i++) {
            received++;
            // Silenced bytes still count in received, so silentAfter is a count of every byte read
            // since start.
            if (config.silent || (config.silentAfter && received > config.silentAfter)) continue;
            // Bytes read together are spaced one byte time apart, as if they had arrived over the
            // wire. For example, three bytes at 115200 baud are due at now + 86805, + 173610 and +
            // 260415 ns.
            inClock = std::max(inClock, now) + byteNs;
            in.push_back({inClock, buffer[i], rate});
        }
    }
}

// The flash works for this long: the status leaves after it, and nothing received in
// the meantime is looked at before.
void SimLpcChip::busy(uint64_t us) {
    uint64_t now = nowNs();
    // Busy time stacks on any busy time still running. The output clock is pushed past it, so the
    // status queued next leaves only after the work ends. For example, erasing three sectors at
    // 100 us each delays the status by 300 us.
    busyUntil = std::max(busyUntil, now) + us * 1000u;
    outClock = std::max(outClock, busyUntil);
}

void SimLpcChip::reply(const std::string& text) {
    // Each character is due one byte time after the previous queued one, or after now if output
    // was idle. With baud 0, every character is due at once.
    uint64_t now = nowNs(), byteNs = baud ? 10000000000ull / baud : 0;
    for (char c : text) {
        outClock = std::max(outClock, now) + byteNs;
        out.push_back({outClock, uint8_t(c), 0});
    }
}

void SimLpcChip::receive(uint8_t byte, uint32_t rate) {
    // A booted chip, or one in noise mode, ignores the host entirely.
    if (state == State::Booted || config.noise) return;
    // Autobaud fixes the rate; a byte sent at another reaches the UART as a framing error.
    if (state != State::Autobaud && lineRate && rate && rate != lineRate) return;
    if (state == State::Autobaud) {
        // Only '?' leaves autobaud, and it is not echoed. The rate it came at becomes lineRate.
        if (byte == '?') {
            lineRate = rate;
            reply("Synchronized\r\n");
            state = State::SyncLine;
            echo = true;
            pending.clear();
        }
        return;
    }
    // Standing in for the reset a user gives the board between two runs of a tool.
    if (state == State::Command && config.resync && byte == '?' && pending.empty()) {
        state = State::Autobaud;
        receive(byte, rate);
        return;
    }
    // Echo comes before the line is complete, byte by byte, including the CR and LF.
    if (echo) reply(std::string(1, char(byte)));
    pending += char(byte);
    if (pending.size() > 512) pending.clear(); // no line of the protocol is that long
    size_t n = pending.size();
    // Lines end only at CR LF; a bare LF stays in pending.
    if (n >= 2 && pending[n - 2] == '\r' && pending[n - 1] == '\n') {
        std::string text = pending.substr(0, n - 2);
        pending.clear();
        line(text);
    }
}

void SimLpcChip::line(const std::string& text) {
    switch (state) {
    case State::SyncLine:
        if (text == "Synchronized") {
            reply("OK\r\n");
            state = State::Crystal;
        } else {
            // Any other first line sends the chip back to wait for '?'.
            state = State::Autobaud;
        }
        break;
    case State::Crystal:
        // Whatever text is sent as the crystal line is accepted without checks.
        reply("OK\r\n");
        state = State::Command;
        break;
    case State::Command:
        command(text);
        break;
    case State::WriteData:
        writeData(text);
        break;
    case State::ReadAck:
        // OK accepts the block just sent and moves on; RESEND rewinds to the last accepted byte
        // and sends that block again. Any other text abandons the read.
        if (text == "OK") {
            xferCheckpoint = xferPos;
            if (xferPos >= xferCount)
                state = State::Command;
            else
                sendReadLines();
        } else if (text == "RESEND") {
            xferPos = xferCheckpoint;
            sendReadLines();
        } else {
            state = State::Command;
        }
        break;
    default:
        break;
    }
}

uint8_t* SimLpcChip::ram(uint32_t address, uint32_t count) {
    // The end is computed in 64 bits, so an address near 0xFFFFFFFF with a count cannot wrap
    // around into a window. The range must lie wholly inside one window.
    uint64_t end = uint64_t(address) + count;
    if (address >= kSramBase && end <= kSramBase + kRamSize) return &sram[address - kSramBase];
    if (address >= kAhbBase && end <= kAhbBase + kRamSize) return &ahbRam[address - kAhbBase];
    return nullptr;
}

uint8_t* SimLpcChip::memory(uint32_t address, uint32_t count) {
    // Flash is checked first from address 0; anything outside flash must fall wholly in RAM.
    if (uint64_t(address) + count <= kFlashSize) return &flashBytes[address];
    return ram(address, count);
}

bool SimLpcChip::prepared(uint32_t first, uint32_t last) const {
    for (uint32_t s = first; s <= last; s++)
        if (!preparedSector[s]) return false;
    return true;
}

int SimLpcChip::doPrepare(uint32_t first, uint32_t last, bool erase) {
    // Preparing needs neither the unlock nor freedom from protection. Erasing needs both, except
    // that a 0 to 29 erase passes the protection check.
    if (first > last || last > 29) return INVALID_SECTOR;
    if (!erase) {
        for (uint32_t s = first; s <= last; s++)
            preparedSector[s] = true;
        return CMD_SUCCESS;
    }
    if (!unlocked) return CMD_LOCKED;
    // Under protection only a whole-chip erase is let through; it lifts the protection.
    if (crp && !(first == 0 && last == 29)) return CODE_READ_PROTECTION_ENABLED;
    if (!prepared(first, last)) return SECTOR_NOT_PREPARED;
    // Sector 29 ends at the end of flash. For sectors 3 to 5, the range is 0x3000 up to 0x6000.
    uint32_t from = sectorStart(first), to = last == 29 ? kFlashSize : sectorStart(last + 1);
    std::fill(flashBytes.begin() + from, flashBytes.begin() + to, 0xFF);
    // Erasing uses up the preparation, so the next copy needs another P.
    for (uint32_t s = first; s <= last; s++)
        preparedSector[s] = false;
    return CMD_SUCCESS;
}

int SimLpcChip::doCopy(uint32_t flash, uint32_t ramAddress, uint32_t count) {
    if (!unlocked) return CMD_LOCKED;
    if (crp) return CODE_READ_PROTECTION_ENABLED;
    if (flash % 256 != 0) return DST_ADDR_ERROR;
    if (ramAddress % 4 != 0) return SRC_ADDR_ERROR;
    // The checks run in this order, so a locked chip reports CMD_LOCKED even when the arguments
    // are also wrong.
    if (count != 256 && count != 512 && count != 1024 && count != 4096) return COUNT_ERROR;
    if (uint64_t(flash) + count > kFlashSize) return DST_ADDR_NOT_MAPPED;
    const uint8_t* source = ram(ramAddress, count);
    if (!source) return SRC_ADDR_NOT_MAPPED;
    // A copy may span two sectors. 512 bytes at 0xFF00 end at 0x100FF, so sectors 15 and 16 must
    // both be prepared.
    uint32_t first = sectorOf(flash), last = sectorOf(flash + count - 1);
    if (!prepared(first, last)) return SECTOR_NOT_PREPARED;
    // Programming can only clear bits: a second write over written flash spoils it.
    for (uint32_t i = 0; i < count; i++)
        flashBytes[flash + i] &= source[i];
    // Each copy uses up the preparation of the sectors it touched.
    for (uint32_t s = first; s <= last; s++)
        preparedSector[s] = false;
    return CMD_SUCCESS;
}

// Either address may be in flash or RAM. On a mismatch, extra holds the offset of the first
// differing byte, on its own line after the status.
int SimLpcChip::doCompare(uint32_t a, uint32_t b, uint32_t count, std::string& extra) {
    if (crp) return CODE_READ_PROTECTION_ENABLED;
    if (a % 4 != 0 || b % 4 != 0) return ADDR_ERROR;
    if (count == 0 || count % 4 != 0) return COUNT_ERROR;
    const uint8_t* x = memory(a, count);
    const uint8_t* y = memory(b, count);
    if (!x || !y) return ADDR_NOT_MAPPED;
    for (uint32_t i = 0; i < count; i++) {
        // The chip sees its boot ROM's vectors at the start of flash while in ISP.
        uint8_t u = a + i < kRemappedBytes ? uint8_t(0xA5 ^ (a + i)) : x[i];
        uint8_t v = b + i < kRemappedBytes ? uint8_t(0xA5 ^ (b + i)) : y[i];
        if (u != v) {
            extra = std::to_string(i) + "\r\n";
            return COMPARE_ERROR;
        }
    }
    return CMD_SUCCESS;
}

void SimLpcChip::command(const std::string& text) {
    auto w = words(text);
    if (w.empty()) return;
    // A first word longer than one character gets letter 0. It skips the refusal check and ends as
    // INVALID_COMMAND.
    char letter = w[0].size() == 1 ? w[0][0] : 0;
    std::vector<uint32_t> a;
    for (size_t i = 1; i < w.size(); i++) {
        uint64_t n = 0;
        if (!SimUtil_Number(w[i], UINT32_MAX, n, 10)) {
            // Only the third word of G may be non-numeric. It is checked for T or A below.
            if (letter == 'G' && i == 2) continue; // the mode letter
            return status(PARAM_ERROR);
        }
        a.push_back(uint32_t(n));
    }
    auto args = [&](size_t n) { return a.size() == n; };
    // The refusal list is walked as letter plus optional digits. A refused command answers
    // PARAM_ERROR before any of its own checks run.
    for (size_t i = 0; letter && i < config.refuse.size();) {
        size_t j = i + 1;
        while (j < config.refuse.size() && isdigit(static_cast<unsigned char>(config.refuse[j])))
            j++;
        std::string number = config.refuse.substr(i + 1, j - i - 1);
        if (config.refuse[i] == letter &&
            (number.empty() || (!a.empty() && std::to_string(a[0]) == number)))
            return status(PARAM_ERROR);
        i = j;
    }
    switch (letter) {
    case 'U':
        if (!args(1)) return status(PARAM_ERROR);
        // Any other code relocks the chip as well as answering INVALID_CODE.
        unlocked = a[0] == 23130;
        return status(unlocked ? CMD_SUCCESS : INVALID_CODE);
    case 'B': {
        static const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
        if (!args(2)) return status(PARAM_ERROR);
        if (std::find(std::begin(rates), std::end(rates), a[0]) == std::end(rates))
            return status(INVALID_BAUD_RATE);
        if (a[1] != 1 && a[1] != 2) return status(INVALID_STOP_BIT);
        status(CMD_SUCCESS);
        // The status was already queued at the old byte time. Only what follows is paced at the
        // new rate, and an unpaced chip (baud 0) stays unpaced.
        if (config.baud) baud = a[0]; // the reply left at the old rate
        // From now on, host bytes are accepted only at the new rate.
        if (lineRate) lineRate = a[0];
        return;
    }
    case 'A':
        if (!args(1) || a[0] > 1) return status(PARAM_ERROR);
        status(CMD_SUCCESS);
        // The status of A is echoed or not by the old setting, since the flag changes only after
        // it.
        echo = a[0] == 1;
        return;
    case 'W':
        if (!args(2)) return status(PARAM_ERROR);
        if (crp) return status(CODE_READ_PROTECTION_ENABLED);
        if (a[0] % 4 != 0) return status(DST_ADDR_ERROR);
        if (a[1] % 4 != 0) return status(COUNT_ERROR);
        if (!ram(a[0], a[1])) return status(DST_ADDR_NOT_MAPPED);
        // The whole target range is checked here, so every line written later falls inside RAM.
        xferAddress = a[0], xferCount = a[1], xferPos = xferCheckpoint = xferLines = 0;
        xferBuffer.clear();
        // A count of 0 succeeds with no data phase.
        state = a[1] ? State::WriteData : State::Command;
        return status(CMD_SUCCESS);
    case 'R':
        if (!args(2)) return status(PARAM_ERROR);
        if (crp) return status(CODE_READ_PROTECTION_ENABLED);
        if (a[0] % 4 != 0) return status(SRC_ADDR_ERROR);
        if (a[1] % 4 != 0) return status(COUNT_ERROR);
        if (!memory(a[0], a[1])) return status(SRC_ADDR_NOT_MAPPED);
        xferAddress = a[0], xferCount = a[1], xferPos = xferCheckpoint = 0;
        status(CMD_SUCCESS);
        // The data lines follow the status at once, and the chip then waits in ReadAck.
        if (a[1]) sendReadLines();
        return;
    case 'P':
        if (!args(2)) return status(PARAM_ERROR);
        return status(doPrepare(a[0], a[1], false));
    case 'E': {
        if (!args(2)) return status(PARAM_ERROR);
        int code = doPrepare(a[0], a[1], true);
        // Erase time is per sector: sectors 2 to 4 cost 3 × eraseUsPerSector.
        if (code == CMD_SUCCESS) busy(uint64_t(a[1] - a[0] + 1) * config.eraseUsPerSector);
        return status(code);
    }
    case 'C': {
        if (!args(3)) return status(PARAM_ERROR);
        int code = doCopy(a[0], a[1], a[2]);
        // Program time is per 256 bytes: a 1024-byte copy costs 4 × programUsPer256.
        if (code == CMD_SUCCESS) busy(uint64_t(a[2] / 256) * config.programUsPer256);
        return status(code);
    }
    case 'M': {
        if (!args(3)) return status(PARAM_ERROR);
        std::string extra;
        status(doCompare(a[0], a[1], a[2], extra));
        // On a match, extra is empty and nothing more is sent.
        return reply(extra);
    }
    case 'G':
        // The address must be numeric and followed by exactly one mode word, T or A.
        if (a.size() != 1 || w.size() != 3 || (w[2] != "T" && w[2] != "A"))
            return status(PARAM_ERROR);
        if (!unlocked) return status(CMD_LOCKED);
        if (crp) return status(CODE_READ_PROTECTION_ENABLED);
        status(CMD_SUCCESS);
        return boot();
    case 'N':
        status(CMD_SUCCESS);
        // Each of the four id words is sent in decimal on its own line.
        for (uint32_t v : config.id)
            reply(std::to_string(v) + "\r\n");
        return;
    case 'J':
        status(CMD_SUCCESS);
        return reply(std::to_string(config.partId) + "\r\n");
    case 'K':
        status(CMD_SUCCESS);
        reply(std::to_string(config.bootMajor) + "\r\n");
        return reply(std::to_string(config.bootMinor) + "\r\n");
    default:
        return status(INVALID_COMMAND);
    }
}

void SimLpcChip::writeData(const std::string& text) {
    // After 20 data lines, or once all bytes are in, the next line is read as the checksum, not as
    // data.
    bool checksumDue = xferLines == kLinesPerChecksum || xferPos >= xferCount;
    if (!checksumDue) {
        // The length is decoded from the first character: '`' gives (96 - 32) & 0x3F = 0, and 'M'
        // gives 45. Lengths past the remaining count are cut to it.
        uint32_t length = text.empty() ? 0 : uint32_t((text[0] - 32) & 0x3F);
        length = std::min(length, xferCount - xferPos);
        uint8_t* target = ram(xferAddress + xferPos, length);
        // Every four characters carry three bytes, and missing characters count as zero bits.
        for (uint32_t i = 0; i < length && target; i += 3) {
            uint32_t group = 0;
            for (uint32_t k = 0; k < 4; k++) {
                size_t at = 1 + (i / 3) * 4 + k;
                group = group << 6 | (at < text.size() ? uint32_t((text[at] - 32) & 0x3F) : 0);
            }
            for (uint32_t k = 0; k < 3 && i + k < length; k++)
                target[i + k] = uint8_t(group >> (16 - 8 * k));
        }
        xferPos += length;
        xferLines++;
        return;
    }
    uint64_t expected = 0;
    // A checksum line that does not parse leaves expected at 0, which matches only an all-zero
    // block.
    SimUtil_Number(text, UINT32_MAX, expected, 10);
    uint32_t total = 0;
    // The sum covers only the bytes written since the last accepted checksum.
    if (const uint8_t* p = ram(xferAddress + xferCheckpoint, xferPos - xferCheckpoint))
        for (uint32_t i = 0; i < xferPos - xferCheckpoint; i++)
            total += p[i];
    checksums++;
    // checksums counts across every write since the chip was built. Resets do not clear it, so
    // resendAt picks the Nth checksum of the whole run.
    bool fault = config.resendAt && checksums >= config.resendAt &&
                 checksums < config.resendAt + config.resends;
    xferLines = 0;
    if (fault || expected != total) {
        // RESEND rewinds to the checkpoint, so the host sends the whole block again.
        xferPos = xferCheckpoint;
        return reply("RESEND\r\n");
    }
    xferCheckpoint = xferPos;
    reply("OK\r\n");
    if (xferPos >= xferCount) state = State::Command;
}

void SimLpcChip::sendReadLines() {
    // The R command checked this range, so source stays valid for every block sent.
    const uint8_t* source = memory(xferAddress, xferCount);
    uint32_t total = 0;
    for (uint32_t lines = 0; lines < kLinesPerChecksum && xferPos < xferCount; lines++) {
        // Lines hold 45 bytes except the last. For 100 bytes: 45, 45, then 10, the last sent as
        // four groups with zero padding.
        uint32_t n = std::min(kBytesPerLine, xferCount - xferPos);
        std::string text(1, sixBits(n));
        for (uint32_t i = 0; i < n; i += 3) {
            uint32_t group = 0;
            for (uint32_t k = 0; k < 3; k++)
                group = group << 8 | (i + k < n ? source[xferPos + i + k] : 0);
            for (int shift = 18; shift >= 0; shift -= 6)
                text += sixBits(group >> shift);
        }
        for (uint32_t i = 0; i < n; i++)
            total += source[xferPos + i];
        xferPos += n;
        reply(text + "\r\n");
    }
    // The checksum is the plain sum of the block's bytes, in decimal, after at most 20 lines.
    reply(std::to_string(total) + "\r\n");
    state = State::ReadAck;
}

void SimLpcChip::boot() {
    bootCount++;
    state = State::Booted;
    if (!dumpDir.empty()) {
        char name[64];
        // The dump is named after the first id word in eight hexadecimal digits.
        snprintf(name, sizeof name, "/lpc-%08X-flash.bin", config.id[0]);
        std::string path = dumpDir + name;
        if (aAtomicFile_Write(path.c_str(), flashBytes.data(), flashBytes.size()) != aErrNone)
            fprintf(stderr, "corvane-sim: cannot write %s\n", path.c_str());
    }
    // The callback runs on the chip's thread, with the chip's mutex held, because boot is reached
    // from receive.
    if (booted) booted(flashBytes);
}
