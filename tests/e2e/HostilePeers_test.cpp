// The built Updater against peers that misbehave on purpose: discovery responders, modules
// on the link and loaders abusing the upgrade protocol (corvane-sim's faults), inside
// private network namespaces. Whatever they do, every run ends within its bound, never
// from a signal, never claims an update the module did not get, says where a failed
// update stopped, and leaves the store sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "TestSupport.h"

using e2e::Has;
using testsupport::RunResult;

namespace fs = std::filesystem;

namespace {

const char* kSerial = "40F5849A";
// Generous: a sound run ends in seconds, a hung one is killed here and fails.
constexpr int kBoundSeconds = 120;
constexpr long kRssLimitKb = 200 * 1024;

class HostilePeers : public ::testing::Test, protected e2e::SimNetwork {
  protected:
    void SetUp() override {
        std::string why = OpenNamespaces();
        if (!why.empty()) GTEST_SKIP() << why;
        fs::create_directories(work.file("dump"));
    }

    void StartSim(const std::string& settings, const std::string& moduleExtra) {
        if (sim) sim->stop();
        fs::remove_all(store.path());
        fs::create_directories(store.path());
        StartSimulator(work.file("sim.conf"),
                       "dump-dir = " + work.file("dump") + "\n" + settings +
                           "[module]\nserial = 40F5849A\nmodel = 13\naddress = 2\n"
                           "restart-ms = 100\n" +
                           moduleExtra);
    }

    // One run of the tool, with what must hold of every run whatever the peer did.
    RunResult Run(std::vector<std::string> args) {
        RunResult r = RunUpdater(store.path(), args, kBoundSeconds);
        EXPECT_FALSE(r.timedOut) << "still running after " << kBoundSeconds << " s";
        EXPECT_EQ(0, r.signal) << r.out << r.err;
        EXPECT_LT(r.peakRssKb, kRssLimitKb);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
        ExpectStoreSound();
        return r;
    }

    RunResult Update() {
        fs::remove_all(work.file("dump"));
        fs::create_directories(work.file("dump"));
        return Run({"-U", "-d", kSerial, "-f", bird});
    }

    // Success only with the file's code in the module; a failure says so and records
    // nothing.
    void ExpectHonest(const RunResult& r) {
        auto settings = e2e::StoredSettings(store.path(), kSerial);
        if (r.status == 0) {
            e2e::ExpectDumped(bird, work.file("dump"), kSerial);
            e2e::ExpectRecorded(settings, bird);
        } else {
            EXPECT_FALSE(r.err.empty()) << r.out;
            EXPECT_EQ(0u, settings.count("LATEST_TRANSFER"));
        }
    }

    // Every file in the module's folder is a settings file of whole entries or a BIRD
    // file; nothing half-written is left behind.
    void ExpectStoreSound() {
        std::string folder = store.path() + "/updater/" + kSerial;
        if (!fs::exists(folder)) return;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::string name = entry.path().filename();
            if (name == ".settings") {
                std::istringstream in(testsupport::ReadFile(entry.path()));
                for (std::string line; std::getline(in, line);)
                    EXPECT_NE(std::string::npos, line.find('=')) << line;
            } else {
                EXPECT_EQ(".bird", entry.path().extension()) << name;
                EXPECT_NE('.', name[0]) << name;
            }
        }
    }

    testsupport::TempDir work, store;
    e2e::BirdMaker birds{work};
    std::string bird = birds.Pack("hostile.bird");
};

} // namespace

// A loader that asks for impossible chunks, never agrees on a sum, takes no bytes,
// never answers a write, or answers INIT short: the update fails in bounded time and
// the user reads which step it failed in.
TEST_F(HostilePeers, UpgradeProtocolAbuseFailsAndSaysWhere) {
    struct Case {
        const char* module;
        const char* says; // on standard error; empty: the update succeeds
    };
    const Case cases[] = {
        {"chunk = 0\n", "Firmware block 1 failed to transfer"},
        // One chunk for the whole block, in DATA packets: nothing wrong with that.
        {"chunk = 65535\nuei-bytes = no\n", ""},
        // The same as one byte value, which this module cannot hold.
        {"chunk = 65535\n", "Firmware block 1 failed to transfer"},
        {"corrupt-sum = 1000000\n", "Loader block 1 failed to transfer"},
        {"data-takes-nothing = yes\nuei-bytes = no\n", "Loader block 1 failed to transfer"},
        {"no-write-reply = yes\n", "Firmware block 1 failed to transfer"},
        {"init-reply = 5\n", "Error initializing the update"},
        {"init-reply = 2\n", "Error initializing the update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        StartSim("", c.module);
        RunResult r = Update();
        ExpectHonest(r);
        EXPECT_EQ(*c.says ? 1 : 0, r.status) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.says)) << r.out << r.err;
    }
}

// A module whose link carries noise, impossible packet lengths or a flood of unasked
// packets while it is listed and updated: bounded time and memory, no false success.
TEST_F(HostilePeers, AMisbehavingLinkNeverCrashesOrLies) {
    const char* modules[] = {"noise = 4096\n", "bad-lengths = yes\n", "flood = 100\n"};
    for (const char* module : modules) {
        SCOPED_TRACE(module);
        StartSim("", module);
        Run({"-D", "-t", "TCP"});
        ExpectHonest(Update());
    }
}

// UEI replies of the wrong length or the wrong entity class while the modules are
// listed: the listing still ends and still names the module discovery found.
TEST_F(HostilePeers, WrongUeiRepliesDuringListing) {
    for (const char* module : {"uei-replies = long\n", "uei-replies = command\n"}) {
        SCOPED_TRACE(module);
        StartSim("", module);
        RunResult r = Run({"-D", "-t", "TCP"});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(Has(r.out, std::string("    ") + kSerial)) << r.out;
    }
}

// Discovery replies cut short, too long, with an unexpected first byte, thousands at
// once, pointing where nothing listens, or one serial number at two places.
TEST_F(HostilePeers, HostileDiscoveryReplies) {
    struct Case {
        const char* fault;
        size_t listed; // lines of the module in the listing: one per place it was seen
    };
    const Case cases[] = {
        {"truncated", 0}, {"oversized", 1}, {"magic", 1},
        {"flood", 1},     {"nowhere", 1},   {"twice", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        StartSim(std::string("discovery-fault = ") + c.fault + "\n", "");
        RunResult r = Run({"-D", "-t", "TCP"});
        EXPECT_EQ(0, r.status) << r.err;
        std::vector<std::string> listing = e2e::Listing(r.out);
        EXPECT_EQ(c.listed,
                  size_t(std::count_if(listing.begin(), listing.end(),
                                       [](const std::string& line) {
                                           return line.rfind("    " + std::string(kSerial), 0) == 0;
                                       })))
            << r.out;
        ExpectHonest(Update());
    }
}
