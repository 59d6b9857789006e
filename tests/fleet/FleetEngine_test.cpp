// Fleet: many modules updated at once by the engine's threads against simulated modules
// served on loopback, and the store written by several updates at once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/E2eSupport.h"
#include "../lib/ModuleFixture.h"
#include "Fleet.h"
#include "Simulator.h"
#include "TestSupport.h"
#include "UpdaterStore.h"

namespace fs = std::filesystem;

namespace {

using modulefixture::PortOf;
using modulefixture::TcpSpec;

// Records what the engine reports, and whether two of its calls ever overlapped.
class Recorder : public FleetObserver {
  public:
    void started(const FleetItem& item) override {
        enter([&] { starts[item.serial]++; });
    }
    void stage(const FleetItem& item, const char* s) override {
        enter([&] { stages[item.serial].push_back(s); });
    }
    void progress(const FleetItem&, double) override {
        enter([] {});
    }
    void error(const FleetItem&, const char*) override {
        enter([] {});
    }
    void finished(const FleetResult& r) override {
        enter([&] { done.push_back(r); });
    }

    std::map<uint32_t, int> starts;
    std::map<uint32_t, std::vector<std::string>> stages;
    std::vector<FleetResult> done;
    std::atomic<int> overlaps{0};

  private:
    template <typename Fn> void enter(Fn fn) {
        if (inside.exchange(true)) overlaps++;
        fn();
        inside = false;
    }
    std::atomic<bool> inside{false};
};

class FleetEngine : public ::testing::Test {
  protected:
    // Hubs on loopback; those in failing refuse every PREPARE.
    void Serve(const std::vector<uint32_t>& serials, const std::vector<uint32_t>& failing = {}) {
        for (uint32_t serial : serials) {
            SimModuleConfig c;
            c.serial = serial;
            c.model = 13;
            c.restartMs = 50;
            for (uint32_t f : failing)
                if (f == serial) c.faults.refusePrepares = 1000;
            sim.listenTcp(sim.add(c), "127.0.0.1", 0);
        }
        ASSERT_EQ("", sim.start());
    }

    FleetItem Item(uint32_t serial, const std::string& bird) {
        FleetItem item;
        item.serial = serial;
        item.found = true;
        item.info.spec = TcpSpec(serial, PortOf(sim, serial));
        item.info.model_name = "USBHub3p";
        item.info.build = 1000;
        item.info.major = 2;
        item.info.minor = 12;
        item.source.bird_file = bird;
        item.target_build = 777;
        return item;
    }

    testsupport::TempDir work, store;
    e2e::BirdMaker birds{work};
    Simulator sim;
    Recorder recorder;
    std::atomic<bool> stop{false};
};

// More modules than jobs, one of them failing: every module gets its own image at the
// same time as others, the results come back in the order given, the observer is never
// called twice at once, and every update's settings land in its own store entry.
TEST_F(FleetEngine, UpdatesManyAtOnce) {
    std::vector<uint32_t> serials = {0x10000001, 0x10000002, 0x10000003,
                                     0x10000004, 0x10000005, 0x10000006};
    Serve(serials, {0x10000004});
    std::string bird = birds.Pack("g.bird");
    FleetOptions options;
    options.jobs = 4;
    options.verify_timeout = 5;
    std::vector<FleetResult> results;
    {
        // The store as the front end passes it: its updater folder.
        fs::create_directories(store.path() + "/updater");
        Fleet fleet("http://127.0.0.1:1/cgi/u", store.path() + "/updater", options, recorder, stop);
        for (uint32_t s : serials)
            fleet.Add(Item(s, bird));
        results = fleet.Finish();
    }
    ASSERT_EQ(serials.size(), results.size());
    for (size_t i = 0; i < serials.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(serials[i], results[i].serial);
        bool bad = serials[i] == 0x10000004;
        EXPECT_EQ(bad ? FleetOutcome::Failed : FleetOutcome::Updated, results[i].outcome)
            << results[i].reason;
        EXPECT_EQ(1, recorder.starts[serials[i]]);
        if (bad) continue;
        EXPECT_EQ(777u, results[i].after.build);
        EXPECT_EQ("2.13.1", results[i].after.version);
        EXPECT_EQ((std::vector<std::string>{"connecting", "loader", "firmware", "verifying"}),
                  recorder.stages[serials[i]]);
        char name[9];
        snprintf(name, sizeof name, "%08X", serials[i]);
        e2e::ExpectRecorded(e2e::StoredSettings(store.path(), name), bird);
        sim.with([&] {
            const SimModule* m = sim.find(serials[i]);
            EXPECT_EQ(777u, m->build());
            // Personalised for this module, not for another that ran beside it.
            BirdFile own(bird);
            own.ReplaceSerialNumber(serials[i]);
            const auto& code = m->firmware().at(0).bytes;
            EXPECT_EQ(std::vector<uint8_t>(own.FindBlocks(BLOCK_FIRMWARE)[0].data + 4,
                                           own.FindBlocks(BLOCK_FIRMWARE)[0].data +
                                               own.FindBlocks(BLOCK_FIRMWARE)[0].length),
                      code);
        });
    }
    EXPECT_EQ(serials.size(), recorder.done.size());
    EXPECT_EQ(0, recorder.overlaps.load());
}

// Once stopped, nothing more starts: queued modules end as interrupted, untouched.
TEST_F(FleetEngine, NothingStartsOnceStopped) {
    std::vector<uint32_t> serials = {0x20000001, 0x20000002};
    Serve(serials);
    std::string bird = birds.Pack("g.bird");
    stop = true;
    FleetOptions options;
    options.jobs = 2;
    Fleet fleet("http://127.0.0.1:1/cgi/u", store.path(), options, recorder, stop);
    for (uint32_t s : serials)
        fleet.Add(Item(s, bird));
    std::vector<FleetResult> results = fleet.Finish();
    ASSERT_EQ(2u, results.size());
    for (const FleetResult& r : results) {
        EXPECT_EQ(FleetOutcome::Skipped, r.outcome);
        EXPECT_EQ(std::string(kInterrupted), r.reason);
    }
    EXPECT_TRUE(recorder.starts.empty());
    sim.with([&] {
        for (uint32_t s : serials)
            EXPECT_EQ(1000u, sim.find(s)->build());
    });
}

// Several writers at once: new devices, their settings, BIRD files, and two writers on
// the same device. No entry is lost or torn and no temporary file is left behind.
TEST(StoreWriters, SeveralUpdatesWriteAtOnce) {
    testsupport::TempDir dir;
    const int kWriters = 8, kRounds = 20;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            UpdaterStore store(dir.path());
            // Two writers per device: w and w + 1 share one when w is even.
            uint32_t serial = 0x30000000u + uint32_t(w / 2);
            for (int round = 0; round < kRounds; round++) {
                UpdaterStoreItem item = store.AddDevice(serial);
                item.settings.Add("LATEST_TRANSFER", std::to_string(w) + ".bird");
                item.settings.Add("WRITER_" + std::to_string(w), std::to_string(round));
                EXPECT_TRUE(item.settings.Save());
                std::string body(4096, char('a' + w));
                EXPECT_EQ(aErrNone, item.WriteFile(std::to_string(w) + ".bird",
                                                   reinterpret_cast<const uint8_t*>(body.data()),
                                                   body.size()));
            }
        });
    }
    for (std::thread& t : writers)
        t.join();
    for (int d = 0; d < kWriters / 2; d++) {
        char name[9];
        snprintf(name, sizeof name, "%08X", 0x30000000u + uint32_t(d));
        std::string folder = dir.path() + "/" + name;
        std::map<std::string, std::string> s;
        std::istringstream in(testsupport::ReadFile(folder + "/.settings"));
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            ASSERT_NE(std::string::npos, eq) << line; // never a torn line
            s[line.substr(0, eq)] = line.substr(eq + 1);
        }
        // The last save of one of its two writers, whole.
        std::string last = s["LATEST_TRANSFER"];
        EXPECT_TRUE(last == std::to_string(2 * d) + ".bird" ||
                    last == std::to_string(2 * d + 1) + ".bird")
            << last;
        for (int w : {2 * d, 2 * d + 1}) {
            EXPECT_EQ(std::string(4096, char('a' + w)),
                      testsupport::ReadFile(folder + "/" + std::to_string(w) + ".bird"));
        }
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp."))
                << entry.path();
    }
}

} // namespace
