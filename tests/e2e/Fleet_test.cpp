// -U --all and -U --fleet through the built Updater against corvane-sim: many modules in
// one run over TCP/IP (inside private network namespaces) and emulated USB, the per-module
// results, the summary table and the JSON document, and the exit status
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "E2eSupport.h"
#include "TestSupport.h"

using e2e::Has;
using nlohmann::json;
using testsupport::BinPath;
using testsupport::RunResult;

namespace fs = std::filesystem;

namespace {

std::string Hub(const std::string& serial, int address, const std::string& extra = "") {
    return "[module]\nserial = " + serial + "\nmodel = 13\naddress = " + std::to_string(address) +
           "\nrestart-ms = 100\n" + extra + "\n";
}

// The document's updates by serial number.
std::map<std::string, json> Updates(const std::string& out) {
    std::map<std::string, json> by;
    json doc = json::parse(out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << out;
    if (doc.is_discarded()) return by;
    EXPECT_EQ(1u, doc.size()) << out;
    for (const json& u : doc["updates"])
        by[u["serial"].get<std::string>()] = u;
    return by;
}

json Version(uint32_t build, const std::string& version) {
    return json{{"build", build}, {"version", version}};
}

class Fleet : public ::testing::Test, protected e2e::SimNetwork {
  protected:
    void SetUp() override {
        std::string why = OpenNamespaces();
        if (!why.empty()) GTEST_SKIP() << why;
        fs::create_directories(work.file("dump"));
    }
    void StartSim(const std::string& modules) {
        StartSimulator(work.file("sim.conf"), "dump-dir = " + work.file("dump") + "\n" + modules);
    }
    RunResult Updater(std::vector<std::string> args) {
        return RunUpdater(store.path(), std::move(args), 180);
    }
    testsupport::TempDir work, store;
    e2e::BirdMaker birds{work};
};

// A generic file for every hub found: each gets its own personalised image, one that
// fails does not stop the others, another model is skipped, and the run exits 1. A second
// run finds the updated ones current and touches none of them; --force flashes again.
TEST_F(Fleet, AllWithAGenericFileOverTcp) {
    StartSim(Hub("40F5849A", 2) + Hub("2181F0EE", 4, "refuse-prepare = 1000") + Hub("11223344", 6) +
             "[module]\nserial = 0BADCAFE\nmodel = 19\naddress = 8\n");
    std::string bird = birds.Pack("g.bird");
    RunResult r = Updater({"-U", "--all", "-t", "TCP", "-f", bird, "--jobs", "3", "--json"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    auto u = Updates(r.out);
    ASSERT_EQ(4u, u.size()) << r.out;
    for (const char* serial : {"40F5849A", "11223344"}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ("updated", u[serial]["result"]) << r.out;
        EXPECT_EQ("USBHub3p", u[serial]["model"]);
        EXPECT_EQ(Version(1000, "2.12.0"), u[serial]["before"]);
        EXPECT_EQ(Version(777, "2.13.1"), u[serial]["after"]);
        EXPECT_TRUE(u[serial]["seconds"].is_number());
        EXPECT_TRUE(u[serial]["error"].is_null());
        e2e::ExpectDumped(bird, work.file("dump"), serial);
        e2e::ExpectRecorded(e2e::StoredSettings(store.path(), serial), bird);
    }
    EXPECT_EQ("failed", u["2181F0EE"]["result"]);
    EXPECT_TRUE(u["2181F0EE"]["after"].is_null());
    EXPECT_EQ("Loader block 1 was refused [29, aErrInvalidOption]", u["2181F0EE"]["error"])
        << r.out;
    EXPECT_EQ("skipped", u["0BADCAFE"]["result"]);
    EXPECT_EQ("model Relay8; the file is for USBHub3p", u["0BADCAFE"]["error"]) << r.out;

    // The summary table this time: the updated ones are current now.
    r = Updater({"-U", "--all", "-t", "TCP", "-f", bird});
    EXPECT_EQ(1, r.status) << r.out << r.err; // the failing one fails again
    // The table's row for the module: after the heading.
    auto row = [&](const std::string& serial) {
        bool table = false;
        for (const std::string& line : e2e::Lines(r.out)) {
            table = table || line.rfind("Serial    Model", 0) == 0;
            if (table && line.rfind(serial + "  ", 0) == 0) return line;
        }
        return std::string();
    };
    EXPECT_TRUE(Has(r.out, "Serial    Model        Before                 After        ")) << r.out;
    EXPECT_TRUE(Has(row("40F5849A"), "777 (2.13.1)           777 (2.13.1)")) << r.out;
    EXPECT_TRUE(Has(row("40F5849A"), "  current")) << r.out;
    EXPECT_TRUE(Has(row("11223344"), "  current")) << r.out;
    EXPECT_TRUE(Has(row("2181F0EE"), "  failed: Loader block 1 was refused")) << r.out;
    EXPECT_TRUE(Has(row("0BADCAFE"), "  skipped: ")) << r.out;

    r = Updater({"-U", "--all", "-t", "TCP", "-f", bird, "--force", "--json"});
    u = Updates(r.out);
    EXPECT_EQ("updated", u["40F5849A"]["result"]) << r.out;
    EXPECT_EQ(Version(777, "2.13.1"), u["40F5849A"]["before"]);
}

// A file made for one module updates that module only; the other hubs are skipped.
TEST_F(Fleet, AModuleSpecificFileUpdatesOnlyItsModule) {
    StartSim(Hub("40F5849A", 2) + Hub("11223344", 4));
    std::string bird = birds.Pack("own.bird", "777", "2.13.1", "USBHub3p", "11223344");
    RunResult r = Updater({"-U", "--all", "-t", "TCP", "-f", bird, "--json"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    auto u = Updates(r.out);
    EXPECT_EQ("updated", u["11223344"]["result"]) << r.out;
    EXPECT_EQ("skipped", u["40F5849A"]["result"]) << r.out;
    EXPECT_EQ("the file is for module 11223344", u["40F5849A"]["error"]) << r.out;
    EXPECT_FALSE(fs::exists(work.file("dump/40F5849A-firmware-1.bin")));
}

// A manifest: a module with its file, one that fails, one with a build from its store,
// and one that is not there.
TEST_F(Fleet, ManifestWithAGoodAFailingAndAnAbsentModule) {
    StartSim(Hub("40F5849A", 2) + Hub("2181F0EE", 4, "refuse-prepare = 1000") + Hub("11223344", 6));
    std::string bird = birds.Pack("m.bird");
    fs::create_directories(store.path() + "/updater/11223344");
    birds.Pack("700.bird", "700", "2.13.0");
    fs::copy_file(work.file("700.bird"), store.path() + "/updater/11223344/700.bird");
    testsupport::WriteFile(work.file("line.txt"), "# bench 3\n"
                                                  "40F5849A m.bird\n"
                                                  "\n"
                                                  "2181F0EE  m.bird   # the bad one\n"
                                                  "0x11223344 700\n"
                                                  "5EADBEEF m.bird\n");
    RunResult r = Updater({"-U", "--fleet", work.file("line.txt"), "-t", "TCP", "--json"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    auto u = Updates(r.out);
    ASSERT_EQ(4u, u.size()) << r.out;
    EXPECT_EQ("updated", u["40F5849A"]["result"]) << r.out;
    EXPECT_EQ(Version(777, "2.13.1"), u["40F5849A"]["after"]);
    EXPECT_EQ("failed", u["2181F0EE"]["result"]) << r.out;
    EXPECT_EQ("updated", u["11223344"]["result"]) << r.out;
    EXPECT_EQ(Version(700, "2.13.0"), u["11223344"]["after"]);
    EXPECT_EQ("failed", u["5EADBEEF"]["result"]);
    EXPECT_EQ("not found", u["5EADBEEF"]["error"]);
    EXPECT_TRUE(u["5EADBEEF"]["model"].is_null());

    // A manifest that cannot be read stops the run before anything is touched.
    testsupport::WriteFile(work.file("bad.txt"), "40F5849A m.bird extra\n");
    r = Updater({"-U", "--fleet", work.file("bad.txt")});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "bad.txt line 1: more than SERIAL [FILE|BUILD]")) << r.err;
}

// -G -U --all fetches each module's current build from the server; -U --all -b takes a
// build from each module's store and skips those that do not have it.
TEST_F(Fleet, BuildsFromTheServerAndFromTheStore) {
    for (const char* serial : {"40F5849A", "11223344"})
        fs::create_directories(work.file(std::string("server/") + serial));
    birds.Pack("server/40F5849A/801.bird", "801", "2.14.0");
    birds.Pack("server/11223344/802.bird", "802", "2.14.1");
    StartSim(Hub("40F5849A", 2) + Hub("11223344", 4));
    std::string url = StartUpdateServer(work.file("server"));
    RunResult r = Updater({"-G", "-U", "--all", "-t", "TCP", "-u", url, "--json"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    auto u = Updates(r.out);
    EXPECT_EQ(Version(801, "2.14.0"), u["40F5849A"]["after"]) << r.out;
    EXPECT_EQ(Version(802, "2.14.1"), u["11223344"]["after"]) << r.out;
    EXPECT_TRUE(fs::exists(store.path() + "/updater/40F5849A/801.bird"));

    r = Updater({"-U", "--all", "-t", "TCP", "-b", "801", "--force", "--json"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    u = Updates(r.out);
    EXPECT_EQ("updated", u["40F5849A"]["result"]) << r.out;
    EXPECT_EQ("skipped", u["11223344"]["result"]) << r.out;
    EXPECT_EQ("build 801 is not in its store", u["11223344"]["error"]);

    r = Updater({"-U", "--all", "-t", "TCP"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "-U --all needs the firmware to load: -f FILE, -b BUILD or -G"))
        << r.err;
}

// Behind a router, one module after another through it; routing is off at the end.
TEST_F(Fleet, AllBehindARouter) {
    StartSim("[module]\nserial = D272031D\nmodel = 4\naddress = 4\n\n" +
             Hub("2181F0EE", 6, "on = D272031D") + Hub("40F5849A", 8, "on = D272031D"));
    std::string bird = birds.Pack("r.bird");
    RunResult r = Updater({"-U", "--all", "-r", "D272031D", "-f", bird, "--json"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    auto u = Updates(r.out);
    EXPECT_EQ(Version(777, "2.13.1"), u["2181F0EE"]["after"]) << r.out;
    EXPECT_EQ(Version(777, "2.13.1"), u["40F5849A"]["after"]) << r.out;
    std::vector<std::string> sets;
    for (const std::string& p : SimReceived("D272031D"))
        if (Has(p, "] 03 94")) sets.push_back(p);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(" 00", sets.back().substr(sets.back().size() - 3));
}

// Modules on emulated USB, updated in one run from the Updater corvane-sim starts.
TEST(FleetUsb, AllOverUsb) {
    testsupport::TempDir work, store;
    e2e::BirdMaker birds(work);
    std::string bird = birds.Pack("g.bird");
    std::string config;
    for (const char* serial : {"40F5849A", "11223344", "2181F0EE"})
        config += std::string("[module]\nserial = ") + serial +
                  "\nmodel = 13\ntcp = no\nusb = yes\nrestart-ms = 100\n";
    config += "[module]\nserial = 0BADCAFE\nmodel = 19\ntcp = no\nusb = yes\n";
    testsupport::WriteFile(work.file("usb.conf"), config);
    RunResult r =
        testsupport::Run(BinPath("corvane-sim"),
                         {"--config", work.file("usb.conf"), "--", BinPath("Updater"), "-i",
                          store.path(), "-U", "--all", "-t", "USB", "-f", bird, "--json"},
                         {}, 180);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    auto u = Updates(r.out);
    for (const char* serial : {"40F5849A", "11223344", "2181F0EE"}) {
        EXPECT_EQ("updated", u[serial]["result"]) << serial << r.out;
        EXPECT_EQ(Version(777, "2.13.1"), u[serial]["after"]) << serial;
    }
    EXPECT_EQ("skipped", u["0BADCAFE"]["result"]) << r.out;
}

} // namespace

namespace {

// Starts the Updater in the background, waits (bounded) until its plain log shows a
// module in its firmware stage, interrupts it and prints its exit status after its output.
const char* kInterruptMidway =
    "\"$0\" -i \"$1\" -U --all -r D272031D -f \"$2\" > \"$3\" 2> \"$4\" &\n"
    "pid=$!\n"
    "for try in $(seq 1 400); do grep -q ' firmware$' \"$3\" && break; sleep 0.05; done\n"
    "kill -INT $pid\n"
    "wait $pid\n"
    "echo \"exit=$?\" >> \"$3\"\n";

// Ctrl+C while the first of three routed modules takes its firmware: it finishes, no
// other starts, the summary says so, the router's routing is off and the run exits 1.
TEST_F(Fleet, InterruptedInTheMiddle) {
    StartSim("[module]\nserial = D272031D\nmodel = 4\naddress = 4\nreply-delay = 1\n\n" +
             Hub("2181F0EE", 6, "on = D272031D") + Hub("40F5849A", 8, "on = D272031D") +
             Hub("11223344", 10, "on = D272031D"));
    std::string bird = birds.Pack("i.bird");
    RunResult r = testsupport::Run(e2e::kIp,
                                   {"netns", "exec", net->tool, "/bin/sh", "-c", kInterruptMidway,
                                    BinPath("Updater"), store.path(), bird, work.file("out"),
                                    work.file("err")},
                                   {}, 180);
    ASSERT_EQ(0, r.status) << r.err;
    std::string out = testsupport::ReadFile(work.file("out"));
    EXPECT_TRUE(Has(out, "exit=1")) << out << testsupport::ReadFile(work.file("err"));
    EXPECT_TRUE(
        Has(testsupport::ReadFile(work.file("err")), "Interrupted: no further module was started"));
    std::vector<std::string> table;
    bool in = false;
    for (const std::string& line : e2e::Lines(out)) {
        in = in || line.rfind("Serial    Model", 0) == 0;
        if (in && line.size() > 8 && line[0] != 'S' && line[0] != 'e') table.push_back(line);
    }
    ASSERT_EQ(3u, table.size()) << out;
    // Behind a router they go one after another in the order of their bus addresses.
    EXPECT_TRUE(Has(table[0], "2181F0EE") && Has(table[0], "  updated")) << out;
    for (size_t i = 1; i < 3; i++)
        EXPECT_TRUE(Has(table[i], "  skipped: interrupted")) << out;
    e2e::ExpectDumped(bird, work.file("dump"), "2181F0EE");
    EXPECT_FALSE(fs::exists(work.file("dump/40F5849A-firmware-1.bin")));
    std::vector<std::string> sets;
    for (const std::string& p : SimReceived("D272031D"))
        if (Has(p, "] 03 94")) sets.push_back(p);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(" 00", sets.back().substr(sets.back().size() - 3));
}

} // namespace

namespace {

// A station in the background until three modules have their result lines (bounded),
// then SIGTERM; its exit status after its output.
const char* kStation =
    "\"$0\" -i \"$1\" -U --all -t TCP -f \"$2\" --wait > \"$3\" 2> \"$4\" &\n"
    "pid=$!\n"
    "for try in $(seq 1 600); do\n"
    "  [ $(grep -c -e '  updated$' -e '  failed: ' \"$3\") -ge 3 ] && break; sleep 0.05\n"
    "done\n"
    "kill -TERM $pid\n"
    "wait $pid\n"
    "echo \"exit=$?\" >> \"$3\"\n";

// Station mode: modules appear one after another and each is updated once; one pulled out
// during its update fails and the station goes on; SIGTERM prints the summary.
TEST_F(Fleet, StationUpdatesModulesAsTheyAppear) {
    StartSim(Hub("40F5849A", 2) + Hub("2181F0EE", 4, "uei-bytes = no\nunplug-after-data = 150") +
             Hub("11223344", 6, "appear-ms = 2500") +
             "[module]\nserial = 0BADCAFE\nmodel = 19\naddress = 8\nappear-ms = 1000\n");
    std::string bird = birds.Pack("s.bird");
    RunResult r =
        testsupport::Run(e2e::kIp,
                         {"netns", "exec", net->tool, "/bin/sh", "-c", kStation, BinPath("Updater"),
                          store.path(), bird, work.file("out"), work.file("err")},
                         {}, 180);
    ASSERT_EQ(0, r.status) << r.err;
    std::string out = testsupport::ReadFile(work.file("out"));
    std::string err = testsupport::ReadFile(work.file("err"));
    EXPECT_TRUE(Has(out, "exit=1")) << out << err;
    std::map<std::string, std::vector<std::string>> results; // result lines by module
    std::vector<std::string> table;
    bool in = false;
    for (const std::string& line : e2e::Lines(out)) {
        in = in || line.rfind("Serial    Model", 0) == 0;
        if (in && line.size() > 8 && line.rfind("Serial", 0) != 0 && line.rfind("exit", 0) != 0)
            table.push_back(line);
        if (!in && Has(line, " -> ")) results[line.substr(0, 8)].push_back(line);
    }
    EXPECT_EQ(1u, results["40F5849A"].size()) << out;
    EXPECT_EQ(1u, results["11223344"].size()) << out;
    EXPECT_EQ(1u, results["2181F0EE"].size()) << out;
    ASSERT_EQ(4u, table.size()) << out;
    auto row = [&](const std::string& serial) {
        for (const std::string& line : table)
            if (line.rfind(serial, 0) == 0) return line;
        return std::string();
    };
    EXPECT_TRUE(Has(row("40F5849A"), "777 (2.13.1)") && Has(row("40F5849A"), "  updated")) << out;
    EXPECT_TRUE(Has(row("11223344"), "  updated")) << out;
    EXPECT_TRUE(Has(row("2181F0EE"), "  failed: ")) << out;
    EXPECT_TRUE(Has(out, "2181F0EE  USBHub3p     firmware")) << out; // pulled out in it
    EXPECT_TRUE(Has(row("0BADCAFE"), "  skipped: model Relay8")) << out;
    e2e::ExpectDumped(bird, work.file("dump"), "11223344");
}

} // namespace

namespace {

// The new long options follow the rules of the others (unique prefixes, =value); what
// they refuse ends the run before any module or file is touched.
TEST(FleetCommandLine, RefusedCombinationsAndValues) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
        bool usage; // a parse failure: the short usage follows
    };
    const Case cases[] = {
        {{"-U", "--all", "-f", "x.bird", "--jo=0"},
         "Invalid value for --jobs: [0] (1 to 64)",
         true},
        {{"-U", "--all", "-f", "x.bird", "--jobs", "65"}, "Invalid value for --jobs: [65]", true},
        {{"-U", "-d", "1", "--verify-t", "abc"}, "Invalid value for --verify-timeout: [abc]", true},
        {{"-U", "-d", "1", "--wait"}, "--wait needs -U with --all or --fleet", false},
        {{"-U", "--all", "--fleet", "m.txt", "-f", "x.bird"},
         "Choose one of --all and --fleet",
         false},
        {{"-U", "--all", "-t", "RECOVER", "-f", "x.bird"},
         "Recovery updates one module at a time: -t RECOVER with -d",
         false},
        {{"-U", "--fleet", "/nonexistent/m.txt"},
         "Cannot read the manifest /nonexistent/m.txt",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        testsupport::TempDir store;
        std::vector<std::string> args = {"-i", store.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = testsupport::Run(BinPath("Updater"), args);
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        EXPECT_EQ(c.usage, Has(r.err, "Application Usage:")) << r.err;
    }
}

} // namespace

namespace {

// A station on emulated USB: a module plugged in after the start is updated as it
// appears, like the one there from the start; SIGTERM ends the station with its table.
TEST(FleetUsb, StationOverUsb) {
    testsupport::TempDir work, store;
    e2e::BirdMaker birds(work);
    std::string bird = birds.Pack("g.bird");
    testsupport::WriteFile(work.file("usb.conf"),
                           "[module]\nserial = 40F5849A\nmodel = 13\ntcp = no\nusb = yes\n"
                           "restart-ms = 100\n"
                           "[module]\nserial = 11223344\nmodel = 13\ntcp = no\nusb = yes\n"
                           "restart-ms = 100\nappear-ms = 2500\n");
    const char* station = "\"$0\" -i \"$1\" -U --all -t USB -f \"$2\" --wait > \"$3\" 2>&1 &\n"
                          "pid=$!\n"
                          "for try in $(seq 1 600); do\n"
                          "  [ $(grep -c '  updated$' \"$3\") -ge 2 ] && break; sleep 0.05\n"
                          "done\n"
                          "kill -TERM $pid\n"
                          "wait $pid\n"
                          "echo \"exit=$?\" >> \"$3\"\n";
    RunResult r =
        testsupport::Run(BinPath("corvane-sim"),
                         {"--config", work.file("usb.conf"), "--", "/bin/sh", "-c", station,
                          BinPath("Updater"), store.path(), bird, work.file("out")},
                         {}, 180);
    std::string out = testsupport::ReadFile(work.file("out"));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Has(out, "exit=0")) << out;
    for (const char* serial : {"40F5849A", "11223344"}) {
        bool row = false;
        for (const std::string& line : e2e::Lines(out))
            row = row || (line.rfind(serial, 0) == 0 && !Has(line, " -> ") &&
                          Has(line, "777 (2.13.1)") && Has(line, "  updated"));
        EXPECT_TRUE(row) << serial << "\n" << out;
    }
}

} // namespace
