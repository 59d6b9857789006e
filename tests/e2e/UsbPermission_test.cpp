// A module on USB whose device node the user may not open: the tool says so and names the fix
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "E2eSupport.h"
#include "TestSupport.h"

using testsupport::BinPath;
using testsupport::ChildProcess;
using testsupport::RunResult;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

const char* kNobody = "65534";

// The simulator serves one module on emulated USB; the tool runs as a user the module's
// node refuses: as root, an unprivileged user (root would pass any mode); otherwise the
// developer, with the node's mode cleared. The emulation's own folder stays open to that
// user, as a real system's sysfs is.
class UsbPermission : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = std::make_unique<ChildProcess>(
            BinPath("corvane-sim"),
            std::vector<std::string>{"--usb", "--tcp", "no", "--serial", "40F5849A", "--model",
                                     "13", "--version", "2.12.2", "--build", "1000"});
        std::string ready = sim->waitForLine("corvane-sim ready usb", 30000);
        ASSERT_FALSE(ready.empty()) << sim->errors();
        testbed = ready.substr(ready.rfind(' ') + 1);
        ASSERT_EQ(0, testsupport::Run("/bin/chmod", {"-R", "a+rwX", testbed}).status);
        ASSERT_EQ(0, chmod(work.path().c_str(), 0777));
        if (geteuid() == 0) {
            RunResult probe = testsupport::Run(
                "/usr/bin/setpriv", {"--reuid", kNobody, "--regid", kNobody, "--clear-groups",
                                     "/bin/sh", "-c", "test -x \"$0\"", BinPath("Updater")});
            if (probe.status != 0)
                GTEST_SKIP() << "an unprivileged user cannot run the built Updater here: "
                             << probe.err;
            asNobody = true;
        } else {
            // The node is a link from the emulation's /dev into its device files.
            std::string node;
            for (const auto& e : fs::recursive_directory_iterator(testbed + "/dev/bus/usb"))
                if (e.is_symlink()) node = fs::canonical(e.path());
            if (node.empty()) GTEST_SKIP() << "no emulated USB node under " << testbed;
            ASSERT_EQ(0, chmod(node.c_str(), 0));
        }
    }

    RunResult updater(const std::vector<std::string>& args) {
        std::vector<std::string> command;
        if (asNobody) command = {"--reuid", kNobody, "--regid", kNobody, "--clear-groups", "env"};
        std::vector<std::string> env = {
            "HOME=" + work.path(), "LD_PRELOAD=libumockdev-preload.so.0", "UMOCKDEV_DIR=" + testbed,
            // Sanitizer builds: the preload comes first.
            "ASAN_OPTIONS=verify_asan_link_order=0", BinPath("Updater"), "-i", work.file("store")};
        command.insert(command.end(), env.begin(), env.end());
        command.insert(command.end(), args.begin(), args.end());
        return testsupport::Run(asNobody ? "/usr/bin/setpriv" : "/usr/bin/env", command, {}, 120);
    }

    TempDir work;
    std::unique_ptr<ChildProcess> sim;
    std::string testbed;
    bool asNobody = false;
};

void ExpectFix(const RunResult& r) {
    EXPECT_TRUE(e2e::Has(r.err, "No permission to open the module on USB")) << r.out << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "60-corvane.rules")) << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "plugdev")) << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "plug it in again")) << r.err;
}

TEST_F(UsbPermission, ListingAndUpdateNameTheFix) {
    RunResult list = updater({"-D"});
    EXPECT_EQ(0, list.status) << list.err;
    ExpectFix(list);

    e2e::BirdMaker maker(work);
    std::string bird = maker.Pack("fw.bird", "1200", "2.13.1", "USBHub3p", "40F5849A");
    ASSERT_EQ(0, chmod(bird.c_str(), 0644));
    RunResult update = updater({"-U", "-d", "40F5849A", "-f", bird});
    EXPECT_EQ(1, update.status) << update.out << update.err;
    EXPECT_TRUE(e2e::Has(update.err, "Failed to connect to module [40F5849A]")) << update.err;
    ExpectFix(update);
}

} // namespace
