// The LPC ISP client: its helpers, exact bytes against a scripted peer, and whole
// exchanges against the simulated chip on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "NXPSerial.h"
#include "SimLpcChip.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(NXPSerialHelpers, SectorsAndCopyLengths) {
    struct {
        uint32_t address, sector;
    } sectors[] = {{0, 0},        {0x0FFF, 0},   {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
                   {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (auto c : sectors)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
    struct {
        uint32_t n, length;
    } lengths[] = {{1, 256},     {256, 256},   {257, 512},   {300, 512},  {1000, 1024},
                   {1025, 4096}, {1808, 4096}, {4096, 4096}, {5000, 5000}};
    for (auto c : lengths)
        EXPECT_EQ(NXPSerialClass::CopyLength(c.n), c.length) << c.n;
}

TEST(NXPSerialHelpers, StatusTexts) {
    struct {
        const char* line;
        const char* text;
    } cases[] = {{"0\r\n", "CMD_SUCCESS"},
                 {"19\r\n", "CODE_READ_PROTECTION_ENABLED"},
                 {"9", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
                 {"25\r\n", "Unknown error"},
                 {"-1\r\n", "Unknown error"},
                 {"0x0F", "CMD_LOCKED"}};
    for (auto c : cases)
        EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << c.line;
}

TEST(NXPSerialHelpers, UuencodingVectorsAndRoundTrip) {
    char line[80];
    const uint8_t zeros[3] = {0, 0, 0};
    NXPSerialClass::uuencode(zeros, 3, line);
    EXPECT_STREQ(line, "#````");
    NXPSerialClass::uuencode(reinterpret_cast<const uint8_t*>("abc"), 3, line);
    EXPECT_STREQ(line, "#86)C");

    for (uint32_t n : {1u, 2u, 4u, 44u, 45u}) {
        std::vector<uint8_t> data(n);
        for (uint32_t i = 0; i < n; i++)
            data[i] = uint8_t(i * 97 + 13);
        uint32_t length = NXPSerialClass::uuencode(data.data(), n, line);
        EXPECT_EQ(length, 1 + 4 * ((n + 2) / 3));
        std::vector<uint8_t> back(n);
        EXPECT_EQ(NXPSerialClass::uudecode(line, back.data(), n), n);
        EXPECT_EQ(back, data);
        // A line longer than the room left is refused whole.
        EXPECT_EQ(NXPSerialClass::uudecode(line, back.data(), n - 1), 0u);
    }
    EXPECT_EQ(NXPSerialClass::sum(reinterpret_cast<const uint8_t*>("\xFF\xFF\x01"), 3), 511u);
}

// A peer on the master side of a pty: it records every line the client sends and
// answers each through a script, echoing what it receives while its echo is on.
class ScriptedPeer {
  public:
    using Script = std::function<std::string(const std::string& line)>;

    explicit ScriptedPeer(Script script) : script(std::move(script)) {
        char name[256];
        EXPECT_EQ(openpty(&master, &hold, name, nullptr, nullptr), 0);
        termios t{};
        tcgetattr(hold, &t);
        cfmakeraw(&t);
        tcsetattr(hold, TCSANOW, &t);
        path = name;
        thread = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        stop = true;
        thread.join();
        close(master);
        close(hold);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(mutex);
        return seen;
    }
    size_t bytesReceived() {
        std::lock_guard<std::mutex> l(mutex);
        return received;
    }

    std::string path;
    std::atomic<bool> echo{false};

  private:
    void run() {
        std::string pending;
        while (!stop) {
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::string answer;
            if (echo) answer.assign(buffer, size_t(n));
            std::lock_guard<std::mutex> l(mutex);
            received += size_t(n);
            pending.append(buffer, size_t(n));
            for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                seen.push_back(line);
                answer += script(line);
            }
            if (!answer.empty() && write(master, answer.data(), answer.size()) < 0) return;
        }
    }

    Script script;
    int master = -1, hold = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> seen;
    size_t received = 0;
};

TEST(NXPSerialConnect, BaudIndexChoices) {
    ScriptedPeer peer([](const std::string&) { return std::string(); });
    struct {
        uint32_t asked, chosen;
    } cases[] = {{100000, 115200}, {0, 2400}, {460800, 9600}, {230400, 230400}, {9601, 19200}};
    for (auto c : cases) {
        NXPSerialClass chip;
        ASSERT_EQ(chip.Connect(peer.path.c_str(), c.asked), aErrNone);
        EXPECT_EQ(chip.BaudRate(), c.chosen) << c.asked;
    }
    NXPSerialClass chip;
    EXPECT_EQ(chip.Connect("/nonexistent/tty", 115200), aErrNotFound);
}

TEST(NXPSerialScripted, ArgumentsRefusedBeforeAnythingIsSent) {
    ScriptedPeer peer([](const std::string&) { return std::string("0\r\n"); });
    NXPSerialClass chip;
    ASSERT_EQ(chip.Connect(peer.path.c_str(), 115200), aErrNone);
    uint8_t data[8] = {};
    EXPECT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), aErrParam);
    EXPECT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), aErrParam);
    EXPECT_EQ(chip.Read(0, 6, data), aErrParam);
    EXPECT_EQ(chip.Prepare(5, 4), aErrParam);
    EXPECT_EQ(chip.Erase(2, 1), aErrParam);
    EXPECT_EQ(chip.CopyToFlash(0x100, 0x10001000, NXPSerialClass::CopyLength(5000)), aErrParam);
    EXPECT_EQ(chip.CopyToFlash(0x80, 0x10001000, 256), aErrParam);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.bytesReceived(), 0u);
}

// Switches the client's echo off the way a chip does: the command itself is echoed.
void echoOff(NXPSerialClass& chip, ScriptedPeer& peer) {
    peer.echo = true;
    ASSERT_EQ(chip.SetEcho(false), aErrNone);
    peer.echo = false;
}

// The status line is judged whole, echo on or off: COMPARE_ERROR ("10") is no success.
TEST(NXPSerialScripted, StatusIsJudgedByTheWholeLine) {
    struct {
        bool echo;
        const char* status;
        aErr result;
    } cases[] = {{true, "15", aErrParam}, {false, "15", aErrParam}, {true, "0", aErrNone},
                 {false, "0", aErrNone},  {true, "10", aErrParam},  {false, "10", aErrParam},
                 {true, "x0", aErrParam}, {false, "0 1", aErrParam}};
    for (auto c : cases) {
        std::string status = std::string(c.status) + "\r\n";
        ScriptedPeer peer(
            [&](const std::string& line) { return line == "A 0" ? std::string("0\r\n") : status; });
        NXPSerialClass chip;
        ASSERT_EQ(chip.Connect(peer.path.c_str(), 115200), aErrNone);
        peer.echo = true;
        if (!c.echo) echoOff(chip, peer);
        EXPECT_EQ(chip.Prepare(0, 29), c.result) << c.status << " echo " << c.echo;
    }
}

// A status that comes after the command's wait is still its answer when it comes within
// as long again; one later than that is dropped before the next command, never taken for
// that command's answer.
TEST(NXPSerialScripted, ALateStatusAnswersItsOwnCommandOnly) {
    struct {
        int delayMs;
        aErr prepare;
    } cases[] = {{150, aErrNone}, {600, aErrParam}};
    for (auto c : cases) {
        ScriptedPeer peer([&](const std::string& line) {
            if (line == "A 0") return std::string("0\r\n");
            if (line[0] != 'P') return std::string("15\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
            return std::string("0\r\n");
        });
        NXPSerialClass chip;
        ASSERT_EQ(chip.Connect(peer.path.c_str(), 115200), aErrNone);
        echoOff(chip, peer);
        EXPECT_EQ(chip.Prepare(0, 29), c.prepare) << c.delayMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs + 200));
        EXPECT_EQ(chip.Unlock(), aErrParam) << c.delayMs;
    }
}

// Answers W with success and each checksum from the queue of answers (OK when empty).
struct ChecksumScript {
    std::vector<std::string> answers;
    size_t next = 0;
    std::string operator()(const std::string& line) {
        if (line == "A 0" || line[0] == 'W') return "0\r\n";
        bool data = line.size() > 1 && (line[0] < '0' || line[0] > '9');
        if (data) return "";
        return next < answers.size() ? answers[next++] : "OK\r\n";
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + (i >> 8));
    return v;
}

TEST(NXPSerialScripted, WriteOf1800BytesResendsFromTheLastCheckpoint) {
    auto data = pattern(1800);
    ChecksumScript script{{"OK\r\n", "RESEND\r\n"}};
    ScriptedPeer peer(std::ref(script));
    NXPSerialClass chip;
    ASSERT_EQ(chip.Connect(peer.path.c_str(), 115200), aErrNone);
    echoOff(chip, peer);
    ASSERT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, 1800, data.data()), aErrNone);

    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), 2u + 20 + 1 + 20 + 1 + 20 + 1);
    EXPECT_EQ(lines[1], "W 268439552 1800");
    uint32_t first = NXPSerialClass::sum(data.data(), 900);
    uint32_t second = NXPSerialClass::sum(data.data() + 900, 900);
    EXPECT_EQ(lines[22], std::to_string(first));
    EXPECT_EQ(lines[43], std::to_string(second));
    EXPECT_EQ(lines[64], std::to_string(second));
    // The second 900 bytes went out twice, line for line; the first only once.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(lines[23 + i], lines[44 + i]) << i;
    char expected[80];
    NXPSerialClass::uuencode(data.data() + 900, 45, expected);
    EXPECT_EQ(lines[23], expected);
    NXPSerialClass::uuencode(data.data(), 45, expected);
    EXPECT_EQ(lines[2], expected);
}

TEST(NXPSerialScripted, ResendBudgetIsSharedByTheWholeWrite) {
    auto data = pattern(1800);
    // Good checkpoints between the RESENDs do not refill the budget: the third ends it.
    ChecksumScript script{{"RESEND\r\n", "OK\r\n", "RESEND\r\n", "RESEND\r\n"}};
    ScriptedPeer peer(std::ref(script));
    NXPSerialClass chip;
    ASSERT_EQ(chip.Connect(peer.path.c_str(), 115200), aErrNone);
    echoOff(chip, peer);
    EXPECT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, 1800, data.data()), aErrTimeout);
    // Four rounds of 20 lines and a checksum: first half twice, second half twice.
    EXPECT_EQ(peer.lines().size(), 2u + 4 * 21);
    EXPECT_EQ(script.next, 4u); // read after the peer's lock: its last answer is visible

    ChecksumScript odd{{"BUSY\r\n"}};
    ScriptedPeer other(std::ref(odd));
    NXPSerialClass chip2;
    ASSERT_EQ(chip2.Connect(other.path.c_str(), 115200), aErrNone);
    echoOff(chip2, other);
    EXPECT_EQ(chip2.Write(NXPSerialClass::WRITE_ADDRESS, 8, data.data()), aErrIO);
}

// The simulated chip, in process, on its own pseudo-terminal.
class NXPSerialOnChip : public ::testing::Test {
  protected:
    void open(SimLpcConfig config = {}) {
        sim = std::make_unique<SimLpcChip>(config);
        ASSERT_EQ(sim->start(), "");
        ASSERT_EQ(chip.Connect(sim->path().c_str(), 115200), aErrNone);
    }
    std::unique_ptr<SimLpcChip> sim;
    NXPSerialClass chip;
};

TEST_F(NXPSerialOnChip, IdentifiesItself) {
    SimLpcConfig config;
    uint32_t id[4] = {0xDEADBEEF, 1, 0x80000000, 0x12345678};
    memcpy(config.id, id, sizeof id);
    open(config);
    ASSERT_EQ(chip.Sync(), aErrNone);
    ASSERT_EQ(chip.GetDeviceID(), aErrNone);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(chip.DeviceID()[i], id[i]);
    int64_t part = 0;
    uint8_t major = 0, minor = 0;
    EXPECT_EQ(chip.GetPartNumber(&part), aErrNone);
    EXPECT_EQ(part, 0x26113F37);
    EXPECT_EQ(chip.GetBootLoaderVersion(&major, &minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
}

TEST_F(NXPSerialOnChip, WritesCopiesComparesAndReadsBackWithEchoOnAndOff) {
    open();
    ASSERT_EQ(chip.Sync(), aErrNone);
    auto data = pattern(4096);
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        uint32_t flash = echo ? 0x2000 : 0x10000;
        ASSERT_EQ(chip.SetEcho(echo), aErrNone);
        ASSERT_EQ(chip.Unlock(), aErrNone);
        uint32_t sector = NXPSerialClass::SectorFromAddress(flash);
        ASSERT_EQ(chip.Prepare(sector, sector), aErrNone);
        ASSERT_EQ(chip.Erase(sector, sector), aErrNone);
        ASSERT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrNone);
        ASSERT_EQ(chip.Prepare(sector, sector), aErrNone);
        ASSERT_EQ(chip.CopyToFlash(flash, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
        EXPECT_EQ(chip.Compare(flash, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
        std::vector<uint8_t> back(2000);
        ASSERT_EQ(chip.Read(flash, 2000, back.data()), aErrNone);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
        auto image = sim->flash();
        EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + flash));
    }
}

TEST_F(NXPSerialOnChip, RefusalsGiveTheirStatus) {
    open();
    ASSERT_EQ(chip.Sync(), aErrNone);
    ASSERT_EQ(chip.SetEcho(false), aErrNone);
    auto data = pattern(256);
    // Locked: copy and erase need the unlock code.
    ASSERT_EQ(chip.Prepare(0, 0), aErrNone);
    EXPECT_EQ(chip.Erase(0, 0), aErrParam);
    EXPECT_EQ(chip.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    ASSERT_EQ(chip.Unlock(), aErrNone);
    // Not prepared, bad sector, address not in RAM.
    ASSERT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, 256, data.data()), aErrNone);
    EXPECT_EQ(chip.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(chip.Prepare(0, 30), aErrParam);
    EXPECT_EQ(chip.Write(0x40000000, 4, data.data()), aErrParam);
    // Flash is only programmed, never overwritten: the second copy over it mismatches.
    ASSERT_EQ(chip.Prepare(1, 1), aErrNone);
    ASSERT_EQ(chip.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 256), aErrNone);
    auto other = pattern(256);
    for (auto& b : other)
        b = uint8_t(~b);
    ASSERT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, 256, other.data()), aErrNone);
    ASSERT_EQ(chip.Prepare(1, 1), aErrNone);
    ASSERT_EQ(chip.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 256), aErrNone);
    EXPECT_EQ(chip.Compare(0x1000, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    // The chip still answers after the mismatch and its offset line.
    EXPECT_EQ(chip.Prepare(2, 2), aErrNone);
}

// The chip reads its protection word at reset: a full erase clears the word, and the
// protection goes with the next reset, not before.
TEST_F(NXPSerialOnChip, CodeReadProtectionHoldsUntilAResetAfterAFullErase) {
    SimLpcConfig config;
    config.crp = true;
    config.eraseUsPerSector = 1000;
    open(config);
    ASSERT_EQ(chip.Sync(), aErrNone);
    uint8_t data[8];
    EXPECT_EQ(chip.Read(0, 8, data), aErrParam);
    ASSERT_EQ(chip.Unlock(), aErrNone);
    ASSERT_EQ(chip.Prepare(0, 29), aErrNone);
    ASSERT_EQ(chip.Erase(0, 29), aErrNone);
    EXPECT_EQ(chip.Read(0, 8, data), aErrParam);
    sim->reset();
    NXPSerialClass fresh;
    ASSERT_EQ(fresh.Connect(sim->path().c_str(), 115200), aErrNone);
    ASSERT_EQ(fresh.Sync(), aErrNone);
    EXPECT_EQ(fresh.Read(0x2FC, 8, data), aErrNone);
    EXPECT_EQ(data[0], 0xFF);
}

// Once synchronised, a '?' is a character of the next command line, as on the silicon:
// the handshake finds the chip in its command mode, echo on or off, and uses it as it is.
TEST_F(NXPSerialOnChip, ASecondHandshakeFindsTheChipInItsCommandMode) {
    open();
    ASSERT_EQ(chip.Sync(), aErrNone);
    for (bool echo : {true, false}) {
        NXPSerialClass again;
        ASSERT_EQ(again.Connect(sim->path().c_str(), 115200), aErrNone);
        ASSERT_EQ(again.Sync(), aErrNone) << echo;
        EXPECT_EQ(again.Echo(), echo);
        ASSERT_EQ(again.GetDeviceID(), aErrNone);
        EXPECT_EQ(again.DeviceID()[0], 0x1A2B3C4Du);
        ASSERT_EQ(again.SetEcho(false), aErrNone);
    }
}

// Erase and copy answer after the flash's work, a whole-chip erase after seconds at the
// datasheet's maximum; each is awaited for that long.
TEST_F(NXPSerialOnChip, EraseAndCopyAreAwaitedForTheirDatasheetTimes) {
    SimLpcConfig config;
    config.eraseUsPerSector = 105000;
    config.programUsPer256 = 1050;
    open(config);
    ASSERT_EQ(chip.Sync(), aErrNone);
    ASSERT_EQ(chip.Unlock(), aErrNone);
    ASSERT_EQ(chip.Prepare(0, 29), aErrNone);
    EXPECT_EQ(chip.Erase(0, 29), aErrNone);
    auto data = pattern(4096);
    ASSERT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrNone);
    ASSERT_EQ(chip.Prepare(16, 16), aErrNone);
    EXPECT_EQ(chip.CopyToFlash(0x10000, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
    EXPECT_EQ(chip.Compare(0x10000, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
}

// A line that sends line ends for ever (a board held in reset) ends every read.
TEST_F(NXPSerialOnChip, ANoisyLineEndsEveryRead) {
    SimLpcConfig config;
    config.noise = true;
    open(config);
    EXPECT_NE(chip.Sync(), aErrNone);
    EXPECT_NE(chip.Unlock(), aErrNone);
}

TEST_F(NXPSerialOnChip, ASilentChipEndsEveryWaitSoon) {
    SimLpcConfig config;
    config.silent = true;
    open(config);
    auto start = Clock::now();
    EXPECT_NE(chip.Sync(), aErrNone);
    EXPECT_EQ(chip.GetDeviceID(), aErrTimeout);
    EXPECT_EQ(chip.Unlock(), aErrParam);
    // Loose bound: each wait is a budget of short empty reads, never an open-ended one.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST_F(NXPSerialOnChip, ALineThatGoesSilentMidWriteEndsTheWrite) {
    SimLpcConfig config;
    config.silentAfter = 400;
    open(config);
    ASSERT_EQ(chip.Sync(), aErrNone);
    ASSERT_EQ(chip.SetEcho(false), aErrNone);
    auto data = pattern(4096);
    auto start = Clock::now();
    EXPECT_NE(chip.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrNone);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST_F(NXPSerialOnChip, AVanishedAdapterEndsTheCallAtOnce) {
    open();
    ASSERT_EQ(chip.Sync(), aErrNone);
    ASSERT_EQ(chip.SetEcho(false), aErrNone);
    sim->stop(); // the far end of the port is gone
    auto data = pattern(1800);
    auto start = Clock::now();
    EXPECT_NE(chip.Write(NXPSerialClass::WRITE_ADDRESS, 1800, data.data()), aErrNone);
    EXPECT_NE(chip.GetDeviceID(), aErrNone);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST_F(NXPSerialOnChip, BaudChangeIsAcknowledgedAtTheOldRate) {
    open();
    ASSERT_EQ(chip.Sync(), aErrNone);
    EXPECT_EQ(chip.SetBaudRate(57600), aErrNone);
    EXPECT_EQ(chip.SetBaudRate(12345), aErrParam);
}

} // namespace
