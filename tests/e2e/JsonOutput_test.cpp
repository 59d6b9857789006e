// --json through the built Updater: against simulated modules on USB and a local update server
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "E2eSupport.h"
#include "TestSupport.h"

using nlohmann::json;
using testsupport::BinPath;
using testsupport::ChildProcess;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// The whole of standard output must parse as one document.
json Document(const RunResult& r) {
    // Fails the test on a nonzero exit status, then requires that all of standard output, not just
    // a prefix, be accepted as a single JSON text.
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(json::accept(r.out)) << r.out;
    // The version line moves to standard error so that standard output stays pure.
    EXPECT_TRUE(e2e::Has(r.err, "Version:")) << r.err;
    // With exceptions off, bad output parses to a discarded value instead of throwing, so the
    // expectations below fail while the test keeps running.
    return json::parse(r.out, nullptr, false);
}

TEST(JsonOutput, DevicesOnUsbCarryEveryField) {
    TempDir store;
    // Everything after "--" is the Updater command line. The quoted name checks that JSON escaping
    // of embedded quotes round-trips, and 120 is the bound in seconds.
    RunResult r = testsupport::Run(BinPath("corvane-sim"),
                                   {"--usb",
                                    "--tcp",
                                    "no",
                                    "--serial",
                                    "40F5849A",
                                    "--model",
                                    "13",
                                    "--address",
                                    "2",
                                    "--version",
                                    "2.10.4",
                                    "--build",
                                    "99528558",
                                    "--name",
                                    "bench \"alpha\"",
                                    "--",
                                    BinPath("Updater"),
                                    "-i",
                                    store.path(),
                                    "-D",
                                    "--json"},
                                   {}, 120);
    json doc = Document(r);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ("USB", doc["transport"]);
    // On USB there is no router, so the key is present with a null value rather than an invented
    // one.
    EXPECT_TRUE(doc["router"].is_null());
    ASSERT_EQ(1u, doc["devices"].size()) << r.out;
    const json& d = doc["devices"][0];
    EXPECT_EQ("40F5849A", d["serial"]);
    EXPECT_EQ(2, d["module"]);
    EXPECT_EQ(13, d["model"]);
    EXPECT_EQ("USBHub3p", d["model_name"]);
    EXPECT_EQ("2.10.4", d["version"]);
    EXPECT_EQ(99528558, d["build"]);
    EXPECT_EQ("USB", d["transport"]);
    // A USB device has no network address, so this field is null too.
    EXPECT_TRUE(d["address"].is_null());
    EXPECT_EQ("bench \"alpha\"", d["name"]);
    EXPECT_TRUE(d["error"].is_null());
    // The device object must hold a "router" key even when it has nothing to say.
    EXPECT_TRUE(d.contains("router"));
}

TEST(JsonOutput, BuildsAndStoreFromALocalServer) {
    TempDir work, store;
    e2e::BirdMaker maker(work);
    // The server is rooted at fw, which holds one folder per serial with one BIRD file per build.
    std::string folder = work.file("fw/40F5849A");
    ASSERT_EQ(0, testsupport::Run("/bin/mkdir", {"-p", folder}).status);
    maker.Pack("fw/40F5849A/99528558.bird", "99528558", "2.12.2", "USBHub3p", "40F5849A");
    maker.Pack("fw/40F5849A/99528777.bird", "99528777", "2.12.10", "USBHub3p", "40F5849A");
    ChildProcess server(BinPath("update-server"), {"--root", work.file("fw")});
    // Waits up to 30000 ms; an empty answer means the server never became ready.
    std::string ready = server.waitForLine("update-server ready", 30000);
    ASSERT_FALSE(ready.empty()) << server.errors();
    // The ready line ends with host:port after its last space.
    std::string url = ready.substr(ready.rfind(' ') + 1);
    auto updater = [&](std::vector<std::string> args) {
        // Every run shares the same store and server, so a download by -G is visible to the -L and
        // -I runs after it.
        args.insert(args.begin(), {"-i", store.path(), "-u", url});
        return testsupport::Run(BinPath("Updater"), args, {}, 120);
    };

    json builds = Document(updater({"-B", "-d", "40F5849A", "--json"}));
    EXPECT_EQ("server", builds["source"]);
    // JSON array equality depends on order, so this pins build 99528777 (2.12.10) before 99528558
    // (2.12.2).
    EXPECT_EQ(json::parse(R"([{"build":99528777,"version":"2.12.10"},
                              {"build":99528558,"version":"2.12.2"}])"),
              builds["builds"]);

    // Stores only build 99528558, so -L from the store must list that single build.
    ASSERT_EQ(0, updater({"-G", "-d", "40F5849A", "-b", "99528558"}).status);
    json local = Document(updater({"-L", "-d", "40F5849A", "--json"}));
    EXPECT_EQ("store", local["source"]);
    EXPECT_EQ(json::parse(R"([{"build":99528558,"version":"2.12.2"}])"), local["builds"]);

    json stored = Document(updater({"-I", "--json"}));
    // Without -d, -I lists only the serials the store holds.
    EXPECT_EQ(json::array({"40F5849A"}), stored["devices"]);
    json device = Document(updater({"-I", "-d", "40F5849A", "--json"}));
    EXPECT_EQ("40F5849A", device["serial"]);
    EXPECT_TRUE(device["settings"].is_object() && !device["settings"].empty()) << device;
    EXPECT_EQ(json::parse(R"([{"name":"99528558.bird","version":"2.12.2"}])"), device["files"]);

    // A device the store does not hold: a failure, and nothing on standard output.
    RunResult missing = updater({"-I", "-d", "0BADCAFE", "--json"});
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("", missing.out);
}

} // namespace
