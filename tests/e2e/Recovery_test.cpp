// -N and -U -t RECOVER through the built Updater against a simulated LPC chip on a
// pseudo-terminal, with the update server answering by the chip's fingerprint
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "FirmwareStamp.h"
#include "SimLpcChip.h"
#include "TestSupport.h"

using testsupport::BinPath;
using testsupport::ChildProcess;
using testsupport::RunResult;

namespace fs = std::filesystem;

namespace {

constexpr const char* kSerial = "40F5849A";
constexpr const char* kFingerprint = "1A2B3C4D-00112233-44556677-8899AABB";
const uint32_t kId[4] = {0x1A2B3C4D, 0x00112233, 0x44556677, 0x8899AABB};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char(seed + i * 29 + (i >> 7));
    return s;
}

// Code the chip can start: a vector table (stack at the top of local RAM, the core
// handlers in flash in Thumb state, no checksum word), then the pattern.
std::string Code(size_t n, int seed) {
    std::string s = Pattern(n, seed);
    const uint32_t vectors[8] = {0x10008000, 0x101, 0x105, 0x107, 0x109, 0x10B, 0x10D, 0};
    for (int i = 0; i < 8; i++)
        for (int b = 0; b < 4; b++)
            s[size_t(4 * i + b)] = char(vectors[i] >> (8 * b));
    return s;
}

class Recovery : public ::testing::Test {
  protected:
    void SetUp() override {
        // The chip holds a dead firmware at the start: "untouched" is then visible.
        old = Pattern(0x20000, 7);
        testsupport::WriteFile(work.file("old.bin"), old);
        testsupport::WriteFile(work.file("fw1.bin"), Code(10000, 1));
        testsupport::WriteFile(work.file("fw2.bin"), Pattern(700, 2));
        testsupport::WriteFile(work.file("fw3.bin"), Pattern(1808, 3));
        fs::create_directories(root.file("recovery"));
        testsupport::WriteFile(root.file(std::string("recovery/") + kFingerprint),
                               std::string(kSerial) + "\n4321\n");
    }

    // A BIRD file keyed to the chip: 10000 bytes at 0 (stamped) and 700 at 0x10000.
    std::string Pack(const std::string& path, const std::string& build,
                     std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"pack",
                                         "-o",
                                         path,
                                         "--build",
                                         build,
                                         "--version",
                                         "2.13.1",
                                         "--model",
                                         "USBHub3p",
                                         "--firmware",
                                         work.file("fw1.bin") + "@0",
                                         "--firmware",
                                         work.file("fw2.bin") + "@0x10000",
                                         "--stamp",
                                         "--encode-for",
                                         kFingerprint};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = testsupport::Run(BinPath("corvane-bird"), args);
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }

    void Offer(const std::string& build) {
        fs::create_directories(root.file(kSerial));
        Pack(root.file(std::string(kSerial) + "/" + build + ".bird"), build);
    }

    std::string StartServer() {
        server = std::make_unique<ChildProcess>(BinPath("update-server"),
                                                std::vector<std::string>{"--root", root.path()});
        std::string ready = server->waitForLine("update-server ready");
        EXPECT_FALSE(ready.empty()) << server->errors();
        return ready.substr(ready.rfind(' ') + 1);
    }

    // A chip that erases and programs ten times faster than the datasheet's, where the
    // test is not about the wait: every other run pays a whole-chip erase.
    static SimLpcConfig Quick() {
        SimLpcConfig c;
        c.eraseUsPerSector = 10000;
        c.programUsPer256 = 100;
        return c;
    }

    SimLpcChip& StartChip(SimLpcConfig config = Quick()) {
        memcpy(config.id, kId, sizeof kId);
        config.flashImage = work.file("old.bin");
        chip = std::make_unique<SimLpcChip>(config);
        EXPECT_EQ(chip->start(), "");
        return *chip;
    }

    RunResult Updater(std::vector<std::string> args) {
        args.insert(args.begin(), {"-i", store.path()});
        return testsupport::Run(BinPath("Updater"), args);
    }

    // True when flash holds every decoded firmware block of the file, byte for byte,
    // with the vector checksum the chip's ROM wants (the first eight words sum to zero).
    static bool HoldsImage(const std::vector<uint8_t>& flash, const std::string& path) {
        BirdFile bird(path);
        bird.DecodeFirmwareBlocks(kId);
        bird.ReplaceVectorChecksum();
        int blocks = 0;
        for (const auto& b : bird.FindBlocks(BLOCK_FIRMWARE)) {
            if (b.address + b.length - 4 > flash.size() ||
                memcmp(flash.data() + b.address, b.data + 4, b.length - 4) != 0)
                return false;
            blocks++;
        }
        uint32_t sum = 0;
        for (size_t i = 0; i < 32; i++)
            sum += uint32_t(flash[i]) << (8 * (i % 4));
        return blocks >= 2 && sum == 0;
    }

    bool Untouched(const std::vector<uint8_t>& flash) const {
        return memcmp(flash.data(), old.data(), old.size()) == 0;
    }

    testsupport::TempDir root, store, work;
    std::string old;
    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<SimLpcChip> chip;
};

TEST_F(Recovery, FingerprintCommand) {
    SimLpcChip& lpc = StartChip();
    RunResult r = Updater({"-N", "-s", lpc.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "[ 1A2B3C4D 00112233 44556677 8899AABB ]")) << r.out;
    // The chip stays in its bootloader: a second run finds it again.
    r = Updater({"-N", "-s", lpc.path(), "-o", "115200"});
    EXPECT_EQ(r.status, 0) << r.err;

    r = Updater({"-N"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "Must specify the serial port used for connecting")) << r.err;

    // Once synchronised the chip takes '?' as a command character: the second run finds
    // it in its command mode. After a reset the handshake is there again.
    lpc.reset();
    r = Updater({"-N", "-s", lpc.path()});
    EXPECT_EQ(r.status, 0) << r.err;

    SimLpcConfig silent;
    silent.silent = true;
    SimLpcChip& quiet = StartChip(silent);
    r = Updater({"-N", "-s", quiet.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "Got no response from chip")) << r.err;

    // A port that sends line ends for ever ends the command all the same.
    SimLpcConfig noisy;
    noisy.noise = true;
    SimLpcChip& noise = StartChip(noisy);
    r = testsupport::Run(
        BinPath("Updater"),
        {"-i", store.path(), "-N", "-s", noise.path(), "-u", "http://127.0.0.1:9/cgi/u"}, {}, 30);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "Got no response from chip")) << r.err;
}

// Every file the chip can take is written whole and started, at the datasheet's typical
// and maximum flash times (a whole-chip erase takes seconds; a copy about 1 ms per
// 256 bytes): blocks that end inside a sector, blocks whose last 4 KiB would run into the
// next sector (1808 bytes at 0xF100), a block that ends exactly at a sector's end, two
// blocks closer than a rounded-up copy of the first would reach.
TEST_F(Recovery, RecoversEveryValidFileAtDatasheetTimes) {
    testsupport::WriteFile(work.file("fw4.bin"), Pattern(0x1000 - 0x300, 4));
    const std::string fw2 = work.file("fw2.bin");
    struct Case {
        const char* name;
        uint32_t eraseUs, programUs;
        std::vector<std::string> extra; // firmware after fw1 at 0
    } cases[] = {
        {"typical times", 100000, 1000, {"--firmware", fw2 + "@0x10000"}},
        {"maximum times, copies across a sector end",
         105000,
         1050,
         {"--firmware", work.file("fw3.bin") + "@0xF100"}},
        {"block ending at a sector end",
         10000,
         100,
         {"--firmware", work.file("fw4.bin") + "@0x3300"}},
        {"blocks a 1 KiB copy apart",
         10000,
         100,
         {"--firmware", fw2 + "@0x2800", "--firmware", fw2 + "@0x2B00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string>& extra = c.extra;
        std::string file = work.file(std::string(c.name) + ".bird");
        std::vector<std::string> args = {"pack",
                                         "-o",
                                         file,
                                         "--build",
                                         "5000",
                                         "--version",
                                         "2.13.1",
                                         "--model",
                                         "USBHub3p",
                                         "--firmware",
                                         work.file("fw1.bin") + "@0",
                                         "--stamp",
                                         "--encode-for",
                                         kFingerprint};
        args.insert(args.begin() + 11, extra.begin(), extra.end());
        RunResult packed = testsupport::Run(BinPath("corvane-bird"), args);
        ASSERT_EQ(packed.status, 0) << packed.err;
        SimLpcConfig config;
        config.eraseUsPerSector = c.eraseUs;
        config.programUsPer256 = c.programUs;
        SimLpcChip& lpc = StartChip(config);
        RunResult r = Updater({"-U", "-t", "RECOVER", "-s", lpc.path(), "-f", file, "-d", kSerial,
                               "-u", "http://127.0.0.1:9/cgi/u"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "Rebooting Device")) << r.out;
        EXPECT_TRUE(HoldsImage(lpc.flash(), file));
        EXPECT_EQ(lpc.boots(), 1);
    }
}

// Through the corvane-sim program: the chip boots into a module once it is written.
TEST_F(Recovery, FromTheServerByFingerprint) {
    Offer("4321");
    std::string url = StartServer();
    testsupport::TempDir dump;
    ChildProcess sim(BinPath("corvane-sim"),
                     {"--lpc", "--chip-id", kFingerprint, "--chip-module-serial", kSerial,
                      "--chip-flash", work.file("old.bin"), "--dump-dir", dump.path()});
    std::string ready = sim.waitForLine("corvane-sim ready lpc");
    ASSERT_FALSE(ready.empty()) << sim.errors();
    std::string pty = ready.substr(ready.rfind(' ') + 1);

    RunResult r = Updater({"-U", "-t", "RECOVER", "-s", pty, "-u", url});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Recovering firmware with build: 4321")) << r.out;
    EXPECT_TRUE(Has(r.out, "Transferring firmware block 1 of 1, 10016 bytes")) << r.out;
    EXPECT_TRUE(Has(r.out, "Transferred 1 blocks, 10716 total bytes")) << r.out;
    EXPECT_TRUE(Has(r.out, "Rebooting Device")) << r.out;
    EXPECT_TRUE(Has(r.out, "Update time: ")) << r.out;
    EXPECT_FALSE(sim.waitForLine(std::string("corvane-sim booted tcp ") + kSerial).empty());
    std::string flash = testsupport::ReadFile(dump.file("lpc-1A2B3C4D-flash.bin"));
    ASSERT_EQ(flash.size(), 0x80000u);
    EXPECT_TRUE(HoldsImage(std::vector<uint8_t>(flash.begin(), flash.end()),
                           root.file(std::string(kSerial) + "/4321.bird")));
    EXPECT_TRUE(fs::exists(store.file(std::string("updater/") + kSerial + "/4321.bird")));
}

TEST_F(Recovery, AnExplicitBuildOverridesTheServers) {
    Offer("4321");
    Offer("4400");
    std::string url = StartServer();
    SimLpcChip& lpc = StartChip();
    RunResult r = Updater({"-U", "-t", "RECOVER", "-s", lpc.path(), "-b", "4400", "-u", url});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Recovering firmware with build: 4400")) << r.out;
    auto flash = lpc.flash();
    auto stamp = FirmwareStamp_Find(flash.data(), flash.size());
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->build, 4400u);
    EXPECT_EQ(lpc.boots(), 1);
}

TEST_F(Recovery, FromABirdFile) {
    std::string file = Pack(work.file("given.bird"), "5000");
    SimLpcChip& lpc = StartChip();
    RunResult r = Updater({"-U", "-t", "RECOVER", "-s", lpc.path(), "-f", file, "-d", kSerial, "-u",
                           "http://127.0.0.1:9/cgi/u"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(HoldsImage(lpc.flash(), file));
    EXPECT_EQ(lpc.boots(), 1);
}

// The reset line of a real board, through the corvane-sim program: a chip the fingerprint
// left in its command mode is recovered after a reset, and a reset of the started chip
// brings its bootloader's handshake back.
TEST_F(Recovery, AResetSignalRestartsTheChipsBootloader) {
    std::string file = Pack(work.file("given.bird"), "5000");
    ChildProcess sim(BinPath("corvane-sim"),
                     {"--lpc", "--chip-id", kFingerprint, "--chip-flash", work.file("old.bin")});
    std::string ready = sim.waitForLine("corvane-sim ready lpc");
    ASSERT_FALSE(ready.empty()) << sim.errors();
    std::string pty = ready.substr(ready.rfind(' ') + 1);
    auto reset = [&] {
        sim.signal(SIGUSR1);
        EXPECT_EQ(sim.waitForLine("corvane-sim reset lpc"), "corvane-sim reset lpc " + pty);
    };

    RunResult r = Updater({"-N", "-s", pty});
    EXPECT_EQ(r.status, 0) << r.err;
    reset();
    r = Updater({"-U", "-t", "RECOVER", "-s", pty, "-f", file, "-d", kSerial, "-u",
                 "http://127.0.0.1:9/cgi/u"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Rebooting Device")) << r.out;

    // Started, the chip runs its image and hears no handshake until it is reset.
    reset();
    int fd = open(pty.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIFLUSH); // the started chip's last answer, which the Updater left unread
    ASSERT_EQ(write(fd, "?", 1), 1);
    std::string heard;
    char buffer[64];
    pollfd p{fd, POLLIN, 0};
    while (heard.find("Synchronized\r\n") == std::string::npos && poll(&p, 1, 5000) > 0) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        heard.append(buffer, size_t(n));
    }
    close(fd);
    EXPECT_EQ(heard, "Synchronized\r\n");
}

// Each failure: its message, exit status 1, and what became of the chip.
TEST_F(Recovery, Failures) {
    enum class Flash { Untouched, Erased, Written };
    struct Case {
        const char* name;
        std::function<void(SimLpcConfig&)> fault;
        std::vector<std::string> packExtra; // empty: a good file
        std::string message;
        Flash flash;
        bool timePrinted;
        std::vector<std::string> args = {}; // more for the Updater
    } cases[] = {
        {"generic file offline",
         [](SimLpcConfig&) {},
         {"--serial-offset", "0x100"},
         "Updater does not support offline recovery",
         Flash::Untouched,
         false},
        {"chip that does not answer",
         [](SimLpcConfig& c) { c.silent = true; },
         {},
         "Could not get Device Identifier",
         Flash::Untouched,
         false},
        {"file keyed to another chip",
         [](SimLpcConfig&) {},
         {"--encode-for", "11111111-22222222-33333333-44444444"},
         "does not match this chip's fingerprint [ 1A2B3C4D 00112233 44556677 8899AABB ]",
         Flash::Untouched,
         true},
        {"noisy port",
         [](SimLpcConfig& c) { c.noise = true; },
         {},
         "Could not get Device Identifier",
         Flash::Untouched,
         false},
        {"write step at another rate than the fingerprint's",
         [](SimLpcConfig&) {},
         {},
         "did not answer at 9600 baud: its bootloader keeps the 115200 baud the fingerprint was "
         "read at. Run again without -o, or with -o 115200",
         Flash::Untouched,
         true,
         {"-o", "9600"}},
        {"echo switch refused",
         [](SimLpcConfig& c) { c.refuse = "A0"; },
         {},
         "Failed to transfer firmware",
         Flash::Untouched,
         true},
        {"refused erase",
         [](SimLpcConfig& c) { c.refuse = "E"; },
         {},
         "Failed to transfer firmware",
         Flash::Untouched,
         true},
        {"image past the end of flash",
         [](SimLpcConfig&) {},
         {"--firmware", "FW2@0x7FF00"},
         "does not fit in flash",
         Flash::Untouched,
         true},
        {"RESEND budget exhausted",
         [](SimLpcConfig& c) {
             c.resendAt = 1;
             c.resends = 3;
         },
         {},
         "Failed to transfer firmware",
         Flash::Erased,
         true},
        {"line silent mid-transfer",
         [](SimLpcConfig& c) { c.silentAfter = 2500; },
         {},
         "Failed to transfer firmware",
         Flash::Erased,
         true},
        {"final echo switch refused",
         [](SimLpcConfig& c) { c.refuse = "A1"; },
         {},
         "Recovery Error transfering data to device ==> [",
         Flash::Written,
         true},
        {"overlapping blocks",
         [](SimLpcConfig&) {},
         {"--firmware", "FW2@0x2700"},
         "firmware blocks 1 and 3 overlap",
         Flash::Untouched,
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& arg : c.packExtra)
            if (arg.rfind("FW2", 0) == 0) arg = work.file("fw2.bin") + arg.substr(3);
        std::string file = Pack(work.file(std::string(c.name) + ".bird"), "6000", c.packExtra);
        SimLpcConfig config = Quick();
        c.fault(config);
        SimLpcChip& lpc = StartChip(config);
        std::vector<std::string> args = {"-U",
                                         "-t",
                                         "RECOVER",
                                         "-s",
                                         lpc.path(),
                                         "-f",
                                         file,
                                         "-d",
                                         kSerial,
                                         "-u",
                                         "http://127.0.0.1:9/cgi/u"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = Updater(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.message)) << r.err;
        EXPECT_EQ(Has(r.out, "Update time: "), c.timePrinted) << r.out;
        EXPECT_EQ(lpc.boots(), 0);
        auto flash = lpc.flash();
        EXPECT_EQ(Untouched(flash), c.flash == Flash::Untouched);
        EXPECT_EQ(HoldsImage(flash, file), c.flash == Flash::Written);
    }
}

} // namespace
