// Exit statuses, damaged downloads, temporary files and settings the store must keep:
// the built Updater against a real update server on loopback
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "TestSupport.h"

using e2e::Has;
using testsupport::BinPath;
using testsupport::ChildProcess;
using testsupport::RunResult;

namespace fs = std::filesystem;

namespace {

constexpr const char* kSerial = "40F5849A";

class Outcomes : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string fw(5000, '\0');
        for (size_t i = 0; i < fw.size(); i++)
            fw[i] = char(i * 13 + 5);
        testsupport::WriteFile(work.file("fw.bin"), fw);
    }

    // A sound BIRD file at path for that build.
    void Pack(const std::string& path, const std::string& build, const std::string& version) {
        fs::create_directories(fs::path(path).parent_path());
        RunResult r =
            testsupport::Run(BinPath("corvane-bird"),
                             {"pack", "-o", path, "--build", build, "--version", version, "--model",
                              "USBHub3p", "--firmware", work.file("fw.bin") + "@0x4000"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void Offer(const std::string& build, const std::string& version) {
        Pack(root.file(std::string(kSerial) + "/" + build + ".bird"), build, version);
    }

    // update-server on a free loopback port; answers its host:port.
    std::string StartServer(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--root", root.path()};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<ChildProcess>(BinPath("update-server"), args);
        std::string ready = server->waitForLine("update-server ready");
        EXPECT_FALSE(ready.empty()) << server->errors();
        return ready.substr(ready.rfind(' ') + 1);
    }

    // prefix runs before the tool (a program that then runs it), when given.
    RunResult Updater(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
        args.insert(args.begin(), {"-i", store.path()});
        if (prefix.empty()) return testsupport::Run(BinPath("Updater"), args);
        prefix.push_back(BinPath("Updater"));
        prefix.insert(prefix.end(), args.begin(), args.end());
        std::string program = prefix.front();
        return testsupport::Run(program,
                                std::vector<std::string>(prefix.begin() + 1, prefix.end()));
    }

    std::string StoreFile(const std::string& name) {
        return store.path() + "/updater/" + kSerial + "/" + name;
    }

    std::vector<std::string> StoreEntries() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(StoreFile("")))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TempDir root, store, work;
    std::unique_ptr<ChildProcess> server;
};

// True when every part occurs in text, each after the one before.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& p : parts) {
        at = text.find(p, at);
        if (at == std::string::npos) return false;
        at += p.size();
    }
    return true;
}

} // namespace

// A failed step is never reported as success: -C and -I keep an earlier failure, a
// build list that could not be fetched fails, an over-long build is refused, and a
// failed file request says both that it failed and that no file came.
TEST_F(Outcomes, EveryFailureEndsInStatusOne) {
    Offer("200", "2.1.0");
    Pack(work.file("good.bird"), "200", "2.1.0");
    std::string url = StartServer();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> err; // in this order on standard error
        const char* out;              // on standard output, when not null
    } cases[] = {
        {"-G fails, then -I",
         {"-G", "-I", "-d", kSerial, "-b", "999", "-u", url},
         {"No valid build 999\n"},
         "Stored information for device [40F5849A]"},
        {"-N fails, then -C",
         {"-N", "-s", "/dev/null", "-C", "-f", work.file("good.bird")},
         {"Got no response from chip\n"},
         "BIRD file is valid\n"},
        {"-G with a build past 32 bits",
         {"-G", "-d", kSerial, "-b", "99999999999", "-u", url},
         {"Build number '99999999999' must be an number\n"},
         "Retrieving firmware build 99999999999\n"},
        {"-U with a build past 32 bits",
         {"-U", "-d", kSerial, "-b", "4294967296", "-u", url},
         {"Build number '4294967296' must be an number\n"},
         nullptr},
        {"-B with the server down",
         {"-B", "-d", kSerial, "-u", "127.0.0.1:1"},
         {"Server request failed for 127.0.0.1:1\n"},
         "No builds found for device [40F5849A]\n"},
        {"-G of a build the server does not have",
         {"-G", "-d", kSerial, "-b", "300", "-OVERRIDE", "-u", url},
         {"Download failed\n", "Failed to retrieve a valid BIRD file\n"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = Updater(c.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(InOrder(r.err, c.err)) << r.err;
        if (c.out) {
            EXPECT_TRUE(Has(r.out, c.out)) << r.out;
        }
        EXPECT_FALSE(Has(r.out, "Retrieving build 200")) << r.out; // never the latest
    }
    EXPECT_EQ(StoreEntries(), std::vector<std::string>{".settings"});
}

// A download an update would refuse is never stored: the store, its settings and -L stay
// as the earlier sound download left them.
TEST_F(Outcomes, DamagedDownloadChangesNothing) {
    Offer("100", "1.0.0");
    std::string url = StartServer();
    ASSERT_EQ(Updater({"-G", "-d", kSerial, "-u", url}).status, 0);
    const std::string settings = testsupport::ReadFile(StoreFile(".settings"));
    server.reset();
    Offer("200", "2.0.0");

    const std::pair<const char*, const char*> cases[] = {
        {"signature", "bad signature or format version"},
        {"version", "bad signature or format version"},
        {"table", "block table cut short"},
    };
    for (const auto& [damage, reason] : cases) {
        SCOPED_TRACE(damage);
        url = StartServer({"--damage", damage});
        RunResult r = Updater({"-G", "-d", kSerial, "-u", url});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, std::string("Downloaded build 200 is not a valid BIRD file (") +
                                   reason + "); nothing was stored\n"))
            << r.err;
        EXPECT_EQ(StoreEntries(), (std::vector<std::string>{".settings", "100.bird"}));
        EXPECT_EQ(testsupport::ReadFile(StoreFile(".settings")), settings);
        r = Updater({"-L", "-d", kSerial});
        EXPECT_TRUE(Has(r.out, "100            \t1.0.0          \n")) << r.out;
        EXPECT_FALSE(Has(r.out, "200")) << r.out;
        server.reset();
    }
}

// The files a write creates before its rename are dot files, so a crash leftover never
// lists as a build; stale ones go with the next write into the folder, fresh ones stay.
TEST_F(Outcomes, TemporaryFilesNeverListAsBuilds) {
    Offer("200", "2.0.0");
    std::string url = StartServer();
    fs::create_directories(StoreFile(""));
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, StoreFile("").c_str(), IN_CREATE), 0);
    ASSERT_EQ(Updater({"-G", "-d", kSerial, "-u", url}).status, 0);
    std::vector<std::string> created;
    alignas(inotify_event) char events[8192];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
        for (char* p = events; p < events + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len) created.push_back(e->name);
            p += sizeof(inotify_event) + e->len;
        }
    close(watch);
    ASSERT_FALSE(created.empty());
    for (const std::string& name : created)
        EXPECT_EQ(name[0], '.') << name;

    // What a killed download leaves, beside the sound file: a partial copy.
    const std::string fresh = StoreFile(".200.bird.tmp.Ab12Cd");
    const std::string stale = StoreFile(".200.bird.tmp.Zz98Yx");
    testsupport::WriteFile(fresh, "bird\x01\x01partial");
    testsupport::WriteFile(stale, "bird\x01\x01partial");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
    RunResult r = Updater({"-L", "-d", kSerial});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Has(r.out, "Build          \tVersion        \n"
                           "200            \t2.0.0          \n"))
        << r.out;
    EXPECT_EQ(e2e::Lines(r.out).back(), "200            \t2.0.0          ") << r.out;

    ASSERT_EQ(Updater({"-G", "-d", kSerial, "-u", url}).status, 0);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh)); // it may be another run's write in progress
}

// A settings file the tool cannot read is left as it is, and a line with an empty key
// survives a save.
TEST_F(Outcomes, SettingsKeepWhatTheyHold) {
    Offer("200", "2.0.0");
    std::string url = StartServer();
    fs::create_directories(StoreFile(""));
    const std::string kept = "=value\nLATEST_TRANSFER=7.bird\n";
    testsupport::WriteFile(StoreFile(".settings"), kept);
    ASSERT_EQ(Updater({"-G", "-d", kSerial, "-u", url}).status, 0);
    std::string saved = testsupport::ReadFile(StoreFile(".settings"));
    EXPECT_EQ(saved.rfind("=value\n", 0), 0u) << saved;
    EXPECT_TRUE(Has(saved, "LATEST_DOWNLOAD=200.bird\n")) << saved;
    EXPECT_TRUE(Has(saved, "LATEST_TRANSFER=7.bird\n")) << saved;

    fs::remove(StoreFile("200.bird"));
    testsupport::WriteFile(StoreFile(".settings"), kept);
    ASSERT_EQ(chmod(StoreFile(".settings").c_str(), 0), 0);
    // Root reads any file; without the capabilities that let it, mode 000 holds for it too.
    std::vector<std::string> asUser;
    if (geteuid() == 0)
        asUser = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search"};
    std::vector<std::string> probe = asUser;
    probe.insert(probe.end(), {"/bin/cat", StoreFile(".settings")});
    if (testsupport::Run(probe.front(), std::vector<std::string>(probe.begin() + 1, probe.end()))
            .status == 0)
        GTEST_SKIP() << "a file of mode 000 is readable here, even without DAC capabilities";
    struct stat before;
    ASSERT_EQ(stat(StoreFile(".settings").c_str(), &before), 0);

    RunResult r = Updater({"-G", "-d", kSerial, "-u", url}, asUser);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "Could not read the settings of 40F5849A; the download of build 200 "
                           "was not stored\n"))
        << r.err;
    struct stat after;
    ASSERT_EQ(stat(StoreFile(".settings").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // not replaced
    EXPECT_EQ(after.st_mode & 07777, 0u);
    EXPECT_EQ(testsupport::ReadFile(StoreFile(".settings")), kept);
    EXPECT_EQ(StoreEntries(), std::vector<std::string>{".settings"});
}
