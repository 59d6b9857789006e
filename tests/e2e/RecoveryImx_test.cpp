// i.MX recovery through the built Updater: corvane-sim holds the chip (its ROM on emulated
// USB HID or a pty, then the recovery loader on emulated USB) and update-server the images
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "TestSupport.h"

using testsupport::BinPath;
using testsupport::RunResult;

namespace {

const char* kSerial = "40F5849A";
// The chip's identifier as the fingerprint prints it; the loader answers subindex i with
// word 3 - i, so a reversed order would show.
const char* kId = "0A1B2C3D,4E5F6071,8293A4B5,C6D7E8F9";
const char* kFingerprint = "[ 0A1B2C3D 4E5F6071 8293A4B5 C6D7E8F9 ]";
// The simulator's trace of an upgrade command (firmware transfer) arriving at a module.
const std::regex kUpgradeSent("corvane-sim [0-9A-F]{8} < [0-9A-F]{2} \\[[0-9]+\\] 5F");
const char* kNoDefault =
    "Add serial number or remove the bird filename to use a default recovery image.";

class RecoveryImx : public testing::Test {
  protected:
    void SetUp() override {
        testsupport::WriteFile(work.file("loader.bin"), e2e::Pattern(3000, 1));
        testsupport::WriteFile(work.file("fw1.bin"), e2e::Pattern(5000, 2));
        testsupport::WriteFile(work.file("fw2.bin"), e2e::Pattern(700, 3));
        const std::string root = work.file("server");
        // The default recovery image, stored for 0xDEADDEAD, and the module's own build
        // that the fingerprint leads to.
        defaultImage = Pack(root + "/DEADDEAD", "100.bird", "100", "DEADDEAD");
        ownImage = Pack(root + "/" + kSerial, "200.bird", "200", kSerial);
        std::filesystem::create_directories(root + "/recovery");
        testsupport::WriteFile(root + "/recovery/0A1B2C3D-4E5F6071-8293A4B5-C6D7E8F9",
                               std::string(kSerial) + "\n200\n");
        server = std::make_unique<testsupport::ChildProcess>(
            BinPath("update-server"), std::vector<std::string>{"--root", root});
        std::string ready = server->waitForLine("update-server ready");
        ASSERT_FALSE(ready.empty()) << server->errors();
        url = ready.substr(ready.rfind(' ') + 1);
    }

    std::string Pack(const std::string& dir, const std::string& name, const std::string& build,
                     const std::string& serial) {
        std::filesystem::create_directories(dir);
        std::string out = dir + "/" + name;
        RunResult r =
            testsupport::Run(BinPath("corvane-bird"),
                             {"pack", "-o", out, "--build", build, "--version",
                              "2.13." + build.substr(0, 1), "--model", "USBHub3p", "--serial",
                              serial, "--loader", work.file("loader.bin") + "@0x20000000",
                              "--firmware", work.file("fw1.bin") + "@0x4000", "--firmware",
                              work.file("fw2.bin") + "@0x9000", "--stamp"});
        EXPECT_EQ(0, r.status) << r.err;
        return out;
    }

    // corvane-sim with the chip, running the Updater commands in turn (a shell joins them).
    // "-D" lists once the recovered module is back from its restart (polled, bounded).
    RunResult Simulate(std::vector<std::string> sim, const std::vector<std::string>& commands) {
        std::string script;
        for (const auto& c : commands) {
            std::string updater = BinPath("Updater") + " -i " + store.path() + " -u " + url + " ";
            if (c == "wait-rom") {
                // A reset chip comes back after the command that reset it has ended.
                script += "for i in $(seq 100); do ls \"$UMOCKDEV_DIR\"/dev/hidraw* >/dev/null "
                          "2>&1 && break; sleep 0.05; done; ";
                continue;
            }
            if (c == "-D")
                script += "for i in $(seq 100); do " + updater + "-D | grep -q '" + kSerial +
                          " ' && break; sleep 0.1; done; ";
            script += updater + c + "; echo \"exit=$?\"; ";
        }
        sim.insert(sim.end(), {"--", "sh", "-c", script});
        return testsupport::Run(BinPath("corvane-sim"), sim, {}, 180);
    }

    std::vector<std::string> Chip(const std::string& wire = "hid") const {
        return {"--imx", wire, "--serial", kSerial, "--model", "13", "--imx-id", kId};
    }

    std::vector<std::string> Faulty(const std::string& fault,
                                    const std::string& wire = "hid") const {
        auto s = Chip(wire);
        s.insert(s.end(), {"--imx-fault", fault});
        return s;
    }

    // The module dumped exactly the file's firmware code after its REBOOT.
    void ExpectFirmwareOf(const std::string& bird) {
        BirdFile file(bird);
        int n = 1;
        for (const BirdBlock& b : file.FindBlocks(BLOCK_FIRMWARE)) {
            std::string dump =
                work.file("dump") + "/" + kSerial + "-firmware-" + std::to_string(n++) + ".bin";
            EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data) + 4, b.length - 4),
                      testsupport::ReadFile(dump))
                << dump;
        }
        EXPECT_EQ(n, 3);
    }

    testsupport::TempDir work, store;
    std::unique_ptr<testsupport::ChildProcess> server;
    std::string url, defaultImage, ownImage;
};

TEST_F(RecoveryImx, FingerprintOverHidPrintsTheIdentifierWordsInOrder) {
    // The fingerprint command resets the chip after: its ROM is there again for the next.
    RunResult r = Simulate(Chip(), {"-N -s USB", "wait-rom", "-N -s USB"});
    std::vector<std::string> lines = e2e::Lines(r.out);
    EXPECT_EQ(2, std::count(lines.begin(), lines.end(), kFingerprint)) << r.out << r.err;
    EXPECT_EQ(2, std::count(lines.begin(), lines.end(), "exit=0")) << r.out;
    // The default recovery image was fetched for 0xDEADDEAD on the way.
    EXPECT_EQ("100.bird", e2e::StoredSettings(store.path(), "DEADDEAD")["LATEST_DOWNLOAD"]);
}

TEST_F(RecoveryImx, RecoversFromTheServerByFingerprintOverHidAndUart) {
    for (std::string wire : {"hid", "pty"}) {
        SCOPED_TRACE(wire);
        std::filesystem::remove_all(work.file("dump"));
        std::filesystem::create_directories(work.file("dump"));
        auto sim = Chip(wire);
        sim.insert(sim.end(), {"--dump-dir", work.file("dump"), "--verbose"});
        // On the pty the port is the one the simulator opened: the ready line is not
        // printed with a command, so the shell finds it in the simulator's trace of itself.
        std::string port = wire == "hid" ? "USB" : "\"$CORVANE_SIM_IMX_PTY\"";
        RunResult r = Simulate(sim, {"-U -t RECOVER -s " + port, "-D"});
        EXPECT_TRUE(e2e::Has(r.out, "Recovering firmware with build: 200")) << r.out << r.err;
        EXPECT_TRUE(e2e::Has(r.out, "Update time:")) << r.out;
        EXPECT_FALSE(e2e::Has(r.out, "exit=1")) << r.out;
        ExpectFirmwareOf(ownImage);
        // The recovered module is back under its own serial number with the stamped build.
        EXPECT_TRUE(e2e::Has(r.out, std::string(kSerial) + "  02       02      USBHub3p       "
                                                           "2.13.2 (       200)"))
            << r.out;
    }
}

TEST_F(RecoveryImx, RecoversFromABirdFileWithTheModulesSerialNumber) {
    std::filesystem::create_directories(work.file("dump"));
    auto sim = Chip();
    sim.insert(sim.end(), {"--imx-loader-serial", "own", "--dump-dir", work.file("dump")});
    RunResult r = Simulate(
        sim, {"-U -t RECOVER -s USB -d " + std::string(kSerial) + " -f " + ownImage, "-D"});
    EXPECT_TRUE(e2e::Has(r.out, "Update time:")) << r.out << r.err;
    EXPECT_FALSE(e2e::Has(r.out, "exit=1")) << r.out;
    ExpectFirmwareOf(ownImage);
    EXPECT_TRUE(e2e::Has(r.out, "2.13.2 (       200)")) << r.out;
}

TEST_F(RecoveryImx, ABirdFileWithoutASerialNumberIsRefusedBeforeTheChipHearsAnything) {
    auto sim = Chip();
    sim.push_back("--verbose");
    RunResult r =
        Simulate(sim, {"-N -s USB -f " + ownImage, "-U -t RECOVER -s USB -f " + ownImage});
    std::vector<std::string> lines = e2e::Lines(r.out + r.err);
    EXPECT_EQ(2, std::count_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return e2e::Has(l, kNoDefault); }))
        << r.out << r.err;
    EXPECT_TRUE(e2e::Has(r.out + r.err, "Got no response from chip"));
    EXPECT_TRUE(e2e::Has(r.out + r.err, "Could not get Device Identifier"));
    EXPECT_FALSE(e2e::Has(r.out, "exit=0")) << r.out;
    EXPECT_FALSE(e2e::Has(r.err, "corvane-sim imx")) << r.err;
}

// An image without loader blocks is refused before the ROM is told to jump: the chip
// would run whatever its RAM holds.
TEST_F(RecoveryImx, AnImageWithoutALoaderIsRefusedBeforeTheJump) {
    std::string empty = work.file("noloader.bird");
    RunResult packed = testsupport::Run(BinPath("corvane-bird"),
                                        {"pack", "-o", empty, "--build", "300", "--version",
                                         "2.13.3", "--model", "USBHub3p", "--serial", kSerial,
                                         "--firmware", work.file("fw1.bin") + "@0x4000"});
    ASSERT_EQ(0, packed.status) << packed.err;
    auto sim = Chip();
    sim.push_back("--verbose");
    RunResult r =
        Simulate(sim, {"-U -t RECOVER -s USB -d " + std::string(kSerial) + " -f " + empty});
    EXPECT_TRUE(e2e::Has(r.err, "holds no loader")) << r.out << r.err;
    EXPECT_TRUE(e2e::Has(r.out, "exit=1")) << r.out;
    EXPECT_FALSE(e2e::Has(r.err, "corvane-sim imx hid < 0B 0B")) << r.err;
}

// A second board whose recovery loader already runs answers under the same serial
// number: the flow cannot tell which one it reaches, and asks for one at a time.
TEST_F(RecoveryImx, TwoLoadersAttachedAreRefused) {
    std::string config = work.file("two.conf");
    testsupport::WriteFile(config, std::string("[module]\nserial = ") + kSerial +
                                       "\nmodel = 13\nimx = hid\nimx-id = " + kId +
                                       "\n[module]\nserial = DEADDEAD\nmodel = 13\nusb = yes\n"
                                       "tcp = no\n");
    RunResult r = Simulate({"--config", config}, {"-N -s USB"});
    EXPECT_TRUE(e2e::Has(r.err, "1 recovery loader(s) already attached (serial number "
                                "DEADDEAD): attach one board at a time"))
        << r.out << r.err;
    EXPECT_TRUE(e2e::Has(r.out, "exit=1")) << r.out;
    EXPECT_FALSE(e2e::Has(r.out, kFingerprint)) << r.out;
}

TEST_F(RecoveryImx, FailsClearlyWhenTheLoaderNeverComesUpOrNoChipIsThere) {
    struct Case {
        const char* name;
        std::vector<std::string> sim;
        std::string command, expect;
    } cases[] = {
        {"loader never enumerates", Faulty("no-enumerate"), "-N -s USB -X 0x10000",
         "Could not connect to device."},
        // Every read of the ROM's answers is bounded: a ROM that never stops sending.
        {"ROM talking for ever on HID", Faulty("chatty"), "-N -s USB", "Got no response from chip"},
        // A UART read waits for the line to go quiet after an answer, which this line never
        // does: the read ends at its deadline or its size bound. (A read that drains the
        // port until it is empty ends by itself: no UART outpaces the drain.)
        {"ROM talking for ever on a UART", Faulty("chatty", "pty"),
         "-N -s \"$CORVANE_SIM_IMX_PTY\"", "Got no response from chip"},
        // Another board's loader answers the firmware step: nothing is written to it.
        {"another board's loader after the fingerprint", Faulty("other-loader"),
         "-U -t RECOVER -s USB",
         "The recovery loader on USB runs on chip [ F5E4D3C2 B1A09F8E 7D6C5B4A 39281706 ], "
         "not on the fingerprinted [ 0A1B2C3D 4E5F6071 8293A4B5 C6D7E8F9 ]: attach one board "
         "at a time"},
        {"no chip attached",
         {"--usb", "--tcp", "no", "--serial", "0BADCAFE"},
         "-U -t RECOVER -s USB",
         "Could not get Device Identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto begun = std::chrono::steady_clock::now();
        auto sim = c.sim;
        sim.push_back("--verbose");
        RunResult r = Simulate(sim, {c.command});
        EXPECT_TRUE(e2e::Has(r.out + r.err, c.expect)) << r.out << r.err;
        EXPECT_TRUE(e2e::Has(r.out, "exit=1")) << r.out;
        // No firmware went anywhere: no upgrade command reached a module.
        EXPECT_FALSE(std::regex_search(r.err, kUpgradeSent)) << r.err;
        // Bounded: fifteen connection attempts a second apart at most, with room for load.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(120));
    }
}

} // namespace
