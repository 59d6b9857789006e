// The i.MX serial download loader against the simulated chip, over emulated USB HID and a pty
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "Misuse.h"
#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "SimImxChip.h"
#include "Simulator.h"
#include "UsbModuleHarness.h"

// Running this program under umockdev's preload (the harness restarts it so) lets
// hidapi here meet the emulated HID device; naming the harness links it in.
void SDPLoaderTest_LinkHarness() {
    testsupport::UsbTestbed linked;
}

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + (i >> 8));
    return b;
}

TEST(SDPLoaderCommands, AreSeventeenBytesWithBigEndianFields) {
    struct Case {
        Bytes got, want;
    } cases[] = {
        {SDPLoader::errorStatusCommand(), {1, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {SDPLoader::writeFileCommand(0x20000400, 2500),
         {1, 4, 4, 0x20, 0, 4, 0, 0x20, 0, 0, 0x09, 0xC4, 0, 0, 0, 0, 0}},
        {SDPLoader::jumpCommand(0x20000400),
         {1, 0x0B, 0x0B, 0x20, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {SDPLoader::readRegisterCommand(0x401F4410),
         {1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(SDPLoaderReplies, EachTransportTakesItsWordOrNone) {
    Bytes hid70(70, 0), hid65(65, 0), serial8 = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};
    hid70[0] = 3;
    hid70[5] = 4;
    for (int i = 6; i < 10; i++)
        hid70[size_t(i)] = 0x88;
    hid65[0] = 4;
    for (int i = 1; i < 5; i++)
        hid65[size_t(i)] = 0x88;
    Bytes serialWord = {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    HID_SDPLoader hid(HID_SDPLoader::kVendorId, HID_SDPLoader::kProductId);
    Serial_SDPLoader serial("/nonexistent");
    struct Case {
        SDPLoader_Interface* t;
        Bytes reply;
        uint32_t index;
        bool ok;
        uint32_t word;
    } cases[] = {
        {&hid, hid70, 0, true, 0x88888888},
        {&hid, hid65, 0, false, 0},
        {&hid, hid70, 16, false, 0},
        {&serial, serial8, 0, true, 0x88888888},
        {&serial, serialWord, 0, true, 0x44332211},
        {&serial, Bytes(7, 1), 0, false, 0},
        {&serial, Bytes(12, 1), 2, false, 0},
        {&serial, Bytes(80, 1), 16, false, 0},
    };
    for (const auto& c : cases) {
        uint32_t word = 0;
        // A word beyond the frame is asked for only by our own mistake.
        MisuseCounter misuse;
        EXPECT_EQ(c.t->getDataFromBuffer(c.reply, c.index, word), c.ok) << c.reply.size();
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(misuse.count(), MisuseCounter::expected(c.index > 15 ? 1 : 0)) << c.index;
    }
}

// The chip on the simulator's emulated USB (HID) or a pty, with its loader module.
class ImxChip {
  public:
    explicit ImxChip(SimImxConfig config) {
        SimModuleConfig m;
        m.serial = 0x40F5849A;
        module = &sim.add(m);
        auto c = std::make_unique<SimImxChip>(*module, config);
        chip = c.get();
        sim.attachUsbLater(*module);
        sim.addAttachment(std::move(c));
        error = sim.start();
    }
    SDPLoader_Interface* transport() const {
        if (!chip->ptyPath().empty()) return new Serial_SDPLoader(chip->ptyPath().c_str());
        return new HID_SDPLoader(HID_SDPLoader::kVendorId, HID_SDPLoader::kProductId);
    }

    Simulator sim;
    SimModule* module = nullptr;
    SimImxChip* chip = nullptr;
    std::string error;
};

SimImxConfig onWire(bool pty, SimImxFault fault = SimImxFault::None) {
    SimImxConfig c;
    c.hid = !pty;
    c.pty = pty;
    c.fault = fault;
    return c;
}

class SDPLoaderWire : public testing::TestWithParam<bool> {};

TEST_P(SDPLoaderWire, WritesALoaderInPiecesStartsItAndReadsTheFuses) {
    ImxChip chip(onWire(GetParam()));
    ASSERT_EQ(chip.error, "");
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(chip.transport()));
    ASSERT_EQ(loader.init(), aErrNone);
    Bytes code = pattern(2500);
    EXPECT_EQ(loader.writeLoader(code, 0x20000400), SDPLoader::Success);
    uint64_t id = 0;
    EXPECT_EQ(loader.getFingerprint(id), SDPLoader::Success);
    loader.startLoader(0x20000400);
    ASSERT_TRUE(chip.chip->awaitJump(5000));

    SimImxLog seen = chip.chip->seen();
    EXPECT_EQ(seen.memory[0x20000400], code);
    EXPECT_EQ(seen.jumpedTo, 0x20000400u);
    EXPECT_EQ(id, uint64_t(0x4E5F6071) << 32 | 0x0A1B2C3D);
    // One write file command carrying the whole count; on the UART every command is
    // exactly 16 bytes, or the chip would have misread the ones after it.
    auto writes = std::count_if(seen.commands.begin(), seen.commands.end(),
                                [](const Bytes& c) { return c[0] == 4; });
    EXPECT_EQ(writes, 1);
    Bytes writeFile = SDPLoader::writeFileCommand(0x20000400, 2500);
    EXPECT_NE(std::find(seen.commands.begin(), seen.commands.end(),
                        Bytes(writeFile.begin() + 1, writeFile.end())),
              seen.commands.end());
    if (!GetParam()) {
        EXPECT_EQ(seen.dataPieces, (std::vector<size_t>{1024, 1024, 452}));
    }
}

TEST_P(SDPLoaderWire, ReportsEachChipFault) {
    struct Case {
        SimImxFault fault;
        int result;
    } cases[] = {
        {SimImxFault::Silent, SDPLoader::NoAnswer},
        {SimImxFault::EarlyAnswer, SDPLoader::SpokeEarly},
        {SimImxFault::NoComplete, SDPLoader::NotCompleted},
    };
    for (const auto& c : cases) {
        ImxChip chip(onWire(GetParam(), c.fault));
        ASSERT_EQ(chip.error, "");
        SDPLoader loader;
        loader.setLoader(chip.transport());
        ASSERT_EQ(loader.init(), aErrNone);
        auto begun = Clock::now();
        // Enough pieces that a UART answer, which takes its time, is seen between two.
        EXPECT_EQ(loader.writeLoader(pattern(16 * 1024), 0x20000400), c.result) << int(c.fault);
        if (c.fault == SimImxFault::Silent) {
            // Five liveness attempts, each waiting at least 100 ms for an answer.
            EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(500));
            EXPECT_EQ(chip.chip->seen().commands.size(), 5u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HidAndUart, SDPLoaderWire, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Uart" : "Hid"; });

TEST(SDPLoaderSerial, AWriteThatMovesNothingGivesUpInBoundedTime) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Serial_SDPLoader port(name);
    ASSERT_TRUE(port.init());
    // Nobody reads the other end: the line fills and then accepts nothing.
    Bytes report(1 + 1024 * 1024, 0x5A);
    auto begun = Clock::now();
    EXPECT_LT(port.writeData(report), 0);
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(60));
    close(slave);
    close(master);
}

TEST(SDPLoaderSetup, RefusesASecondOrMissingTransport) {
    SDPLoader loader;
    EXPECT_MISUSE(aErr(1), loader.init());
    EXPECT_MISUSE(false, loader.setLoader(nullptr));
    EXPECT_TRUE(loader.setLoader(new Serial_SDPLoader("/nonexistent")));
    auto* second = new Serial_SDPLoader("/nonexistent");
    EXPECT_MISUSE(false, loader.setLoader(second));
    delete second;
    EXPECT_EQ(loader.init(), aErrIO);
}

} // namespace
