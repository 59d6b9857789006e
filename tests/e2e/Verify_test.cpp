// The check after every update: the module comes back from its restart running the
// file's build, comes back with its old build, or does not come back at all; directly
// over TCP/IP and emulated USB, and through a router. Built Updater against corvane-sim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eSupport.h"
#include "TestSupport.h"

using e2e::Has;
using testsupport::BinPath;
using testsupport::RunResult;

namespace {

struct Case {
    const char* afterReboot; // corvane-sim's after-reboot
    std::vector<std::string> options;
    int status;
    const char* says; // on standard output (status 0) or standard error
};

// The same outcomes whatever the way to the module; SERIAL stands for its serial number.
const Case kCases[] = {
    {"new", {}, 0, "Module SERIAL is running build 777 (version 2.13.1)"},
    {"old", {}, 1, "Module SERIAL came back with build 1000; expected build 777"},
    {"gone", {"--verify-timeout", "2"}, 1, "Module SERIAL did not come back within 2 s"},
    {"gone", {"--no-verify"}, 0, "Update time: "},
};

std::string Expected(const Case& c, const std::string& serial) {
    std::string text = c.says;
    if (size_t at = text.find("SERIAL"); at != std::string::npos) text.replace(at, 6, serial);
    return text;
}

// Whatever the outcome of the check, the transfer itself is recorded.
void ExpectOutcome(const Case& c, const RunResult& r, const std::string& store,
                   const std::string& serial, const std::string& bird) {
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    EXPECT_TRUE(Has(c.status == 0 ? r.out : r.err, Expected(c, serial))) << r.out << r.err;
    if (c.options.empty() || c.options[0] != "--no-verify") {
        // Exactly one verdict.
        EXPECT_EQ(c.status == 0, Has(r.out, "is running build")) << r.out;
    } else {
        EXPECT_FALSE(Has(r.out + r.err, "Module " + serial)) << r.out << r.err;
    }
    e2e::ExpectRecorded(e2e::StoredSettings(store, serial), bird);
}

class Verify : public ::testing::Test, protected e2e::SimNetwork {
  protected:
    void SetUp() override {
        std::string why = OpenNamespaces();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    testsupport::TempDir work;
    e2e::BirdMaker birds{work};
};

TEST_F(Verify, DirectOverTcp) {
    std::string bird = birds.Pack("v.bird");
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.afterReboot) + (c.options.empty() ? "" : " " + c.options[0]));
        testsupport::TempDir store;
        StartSimulator(work.file("sim.conf"),
                       std::string("[module]\nserial = 40F5849A\nmodel = 13\nrestart-ms = 100\n"
                                   "after-reboot = ") +
                           c.afterReboot + "\n");
        std::vector<std::string> args = {"-U", "-d", "40F5849A", "-f", bird};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = RunUpdater(store.path(), args, 60);
        ExpectOutcome(c, r, store.path(), "40F5849A", bird);
        sim->stop();
    }
}

// The router's link stays up while the module behind it restarts; routing stays on
// until the check is done, and is off again afterwards whatever it found.
TEST_F(Verify, ThroughARouter) {
    std::string bird = birds.Pack("v.bird");
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.afterReboot) + (c.options.empty() ? "" : " " + c.options[0]));
        testsupport::TempDir store;
        StartSimulator(work.file("sim.conf"),
                       std::string("[module]\nserial = D272031D\nmodel = 4\naddress = 4\n\n"
                                   "[module]\nserial = 2181F0EE\nmodel = 13\naddress = 6\n"
                                   "on = D272031D\nafter-reboot = ") +
                           c.afterReboot + "\n");
        std::vector<std::string> args = {"-U", "-d", "2181F0EE", "-r", "D272031D", "-f", bird};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = RunUpdater(store.path(), args, 60);
        ExpectOutcome(c, r, store.path(), "2181F0EE", bird);
        std::vector<std::string> sets;
        for (const std::string& p : SimReceived("D272031D"))
            if (Has(p, "] 03 94")) sets.push_back(p);
        ASSERT_FALSE(sets.empty());
        EXPECT_EQ(" 00", sets.back().substr(sets.back().size() - 3)) << sets.back();
        sim->stop();
    }
}

// On USB the module leaves the bus at its restart and comes back as a new device.
TEST(VerifyUsb, DirectOverUsb) {
    testsupport::TempDir work;
    e2e::BirdMaker birds(work);
    std::string bird = birds.Pack("v.bird");
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.afterReboot) + (c.options.empty() ? "" : " " + c.options[0]));
        testsupport::TempDir store;
        std::vector<std::string> args = {"--usb",
                                         "--tcp",
                                         "no",
                                         "--serial",
                                         "40F5849A",
                                         "--model",
                                         "13",
                                         "--restart-ms",
                                         "100",
                                         "--after-reboot",
                                         c.afterReboot,
                                         "--",
                                         BinPath("Updater"),
                                         "-i",
                                         store.path(),
                                         "-U",
                                         "-d",
                                         "40F5849A",
                                         "-f",
                                         bird};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = testsupport::Run(BinPath("corvane-sim"), args, {}, 120);
        ExpectOutcome(c, r, store.path(), "40F5849A", bird);
    }
}

} // namespace

namespace {

// After an i.MX recovery the module restarts from the chip's flash and comes back on USB
// under its own serial number: the same check, the same outcomes.
TEST(VerifyRecovery, AfterImxRecovery) {
    testsupport::TempDir work;
    e2e::BirdMaker birds(work);
    std::string bird = birds.Pack("own.bird", "777", "2.13.1", "USBHub3p", "40F5849A");
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.afterReboot) + (c.options.empty() ? "" : " " + c.options[0]));
        testsupport::TempDir store;
        std::vector<std::string> args = {"--imx",
                                         "hid",
                                         "--imx-id",
                                         "0A1B2C3D,4E5F6071,8293A4B5,C6D7E8F9",
                                         "--imx-loader-serial",
                                         "own",
                                         "--serial",
                                         "40F5849A",
                                         "--model",
                                         "13",
                                         "--after-reboot",
                                         c.afterReboot,
                                         "--",
                                         BinPath("Updater"),
                                         "-i",
                                         store.path(),
                                         "-u",
                                         "127.0.0.1:1",
                                         "-U",
                                         "-t",
                                         "RECOVER",
                                         "-s",
                                         "USB",
                                         "-d",
                                         "40F5849A",
                                         "-f",
                                         bird};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = testsupport::Run(BinPath("corvane-sim"), args, {}, 120);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        EXPECT_TRUE(Has(c.status == 0 ? r.out : r.err, Expected(c, "40F5849A"))) << r.out << r.err;
    }
}

} // namespace
