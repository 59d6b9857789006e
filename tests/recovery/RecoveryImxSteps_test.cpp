// The i.MX fingerprint step in this process: image checks, the loader's start address and
// the identifier read back from the started loader on emulated USB
#include <gtest/gtest.h>

#include "../updater/RecordingDisplay.h"
#include "BirdWriter.h"
#include "RecoveryImx.h"
#include "SimImxChip.h"
#include "Simulator.h"
#include "TestSupport.h"
#include "Updater.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x40F5849A;

// The image a fingerprint step with a given file loads: one loader block (or the raw
// block given), the loader start block when asked for, one firmware block.
std::string writeImage(const testsupport::TempDir& dir, const Bytes& rawLoaderBlock,
                       uint32_t start) {
    BirdWriter w;
    w.AddInfo({300, "2.13.3", kSerial, "USBHub3p"});
    if (rawLoaderBlock.empty())
        w.AddImage(0, 0, 0x20000000, Bytes(1500, 0x3C));
    else
        w.AddBlock(0, rawLoaderBlock);
    if (start) w.AddLoaderStart(start);
    w.AddImage(1, 0, 0x4000, Bytes(600, 0x5A));
    Bytes file = w.File();
    std::string path = dir.file("image.bird");
    testsupport::WriteFile(path, std::string(file.begin(), file.end()));
    return path;
}

TEST(RecoveryImxSteps, StartsTheLoaderWhereTheImageSaysAndRefusesAShortLoaderBlock) {
    struct Case {
        const char* name;
        Bytes rawLoader;
        uint32_t start;
        bool ok;
        uint32_t jumpedTo;
    } cases[] = {
        {"no start block", {}, 0, true, 0x20000400},
        {"start block", {}, 0x20001000, true, 0x20001000},
        {"loader block of 3 bytes", {0x20, 0x00, 0x00}, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        Simulator sim;
        SimModuleConfig m;
        m.serial = kSerial;
        m.afterLoad = SimAfterLoad::Reconnect; // the loader answers under the module's serial
        const uint32_t id[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
        std::copy(id, id + 4, m.identifier);
        SimModule& module = sim.add(m);
        auto owned = std::make_unique<SimImxChip>(module, SimImxConfig{});
        SimImxChip* chip = owned.get();
        sim.attachUsbLater(module);
        sim.addAttachment(std::move(owned));
        ASSERT_EQ(sim.start(), "");

        RecordingDisplay display;
        Updater updater("http://127.0.0.1:1/cgi/u", dir.path(), display);
        Fingerprint fp;
        bool ok = _get_fingerprint_imx(display, updater, "USB", kSerial,
                                       writeImage(dir, c.rawLoader, c.start), fp, false);
        EXPECT_EQ(ok, c.ok) << display.errors;
        SimImxLog seen = chip->seen();
        if (c.ok) {
            EXPECT_EQ(seen.jumpedTo, c.jumpedTo);
            EXPECT_EQ(seen.memory[0x20000000], Bytes(1500, 0x3C));
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(fp.word[i], id[i]) << i;
        } else {
            // Refused before the chip heard anything.
            EXPECT_TRUE(seen.commands.empty());
            EXPECT_NE(display.errors.find("Loader block 0 holds 3 bytes"), std::string::npos)
                << display.errors;
        }
    }
}

} // namespace
