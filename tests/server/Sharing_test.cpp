// Sharing one simulated module: Link objects with the default settings in this process,
// two processes, corvane-link-server with its clients, Ctrl+C, beacons between namespaces
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "Module.h"
#include "NamespacePair.h"
#include "ServerSupport.h"
#include "Simulator.h"
#include "TestSupport.h"
#include "SystemClass.h"

using namespace serversupport;
using Pelmora::Corvane::aLoomConfig;
using Pelmora::Corvane::Module;
using Pelmora::Corvane::SystemClass;
using testsupport::BinPath;
using testsupport::ChildProcess;

namespace {

constexpr uint32_t kRouter = 0x40F5849A;
constexpr uint32_t kBusModule = 0x11223344;

linkSpec TcpSpec(uint32_t serial, uint16_t port) {
    linkSpec s = {};
    s.type = TCPIP;
    s.serialNumber = serial;
    s.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    s.t.ip.ipPort = port;
    return s;
}

uint16_t PortOf(const Simulator& sim, uint32_t serial) {
    for (const auto& e : sim.endpoints())
        if (e.kind == "tcp" && e.serial == serial)
            return uint16_t(std::stoi(e.where.substr(e.where.rfind(':') + 1)));
    return 0;
}

uint32_t SerialOf(Module& m) {
    SystemClass system;
    system.init(&m, 0);
    uint32_t serial = 0;
    return system.getSerialNumber(&serial) == aErrNone ? serial : 0;
}

// The last word of a line such as "corvane-link-server ready 40F5849A 49153".
int LastNumber(const std::string& line) {
    return line.empty() ? 0 : std::stoi(line.substr(line.rfind(' ') + 1));
}

class SimulatedRouter : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        SimModuleConfig router;
        router.serial = kRouter;
        SimModuleConfig bus;
        bus.serial = kBusModule;
        bus.address = 6;
        SimModule& r = sim.add(router);
        ASSERT_TRUE(sim.attach(r, sim.add(bus)));
        sim.listenTcp(r, "127.0.0.1", 0);
        ASSERT_EQ("", sim.start());
        port = PortOf(sim, kRouter);
    }
    std::unique_ptr<ChildProcess> LinkServer() {
        auto server = std::make_unique<ChildProcess>(
            BinPath("corvane-link-server"),
            std::vector<std::string>{"--serial", "40F5849A", "--address",
                                     "127.0.0.1:" + std::to_string(port), "--local-only"});
        serverPort = LastNumber(server->waitForLine("corvane-link-server ready 40F5849A"));
        return server;
    }
    Simulator sim;
    uint16_t port = 0;
    int serverPort = 0;
};

TEST_F(SimulatedRouter, LinksWithTheDefaultSettingsShareTheModuleThroughAServer) {
    Module first(2, 0);
    ASSERT_EQ(aErrNone, first.connectFromSpec(TcpSpec(kRouter, port)));
    aLoomConfig config;
    first.getConfig(&config);
    EXPECT_NE(0, config.assignedPort) << "no server was made";
    EXPECT_EQ(kRouter, SerialOf(first));

    // The module is served now: another Link finds the server and goes through it.
    Module second(2, 0);
    ASSERT_EQ(aErrNone, second.discoverAndConnect(TCPIP, kRouter));
    linkSpec spec = {};
    second.getLinkSpecifier(&spec);
    EXPECT_EQ(ALOOM_TCPIP, spec.type);
    EXPECT_EQ(config.assignedPort, spec.t.ip.ipPort);
    EXPECT_EQ(kRouter, SerialOf(second));

    // A module on the router's bus, through the router's server.
    Module behind(6, false, 0);
    ASSERT_EQ(aErrNone, behind.connectThroughLinkModule(&first));
    EXPECT_TRUE(behind.isConnected());
    EXPECT_EQ(2, first.getModuleAddress());
}

TEST_F(SimulatedRouter, ProcessesWorkWithOneModuleAtTheSameTime) {
    ChildProcess owner(BinPath("link_server_probe"),
                       {"share", "40F5849A", "127.0.0.1:" + std::to_string(port), "600"});
    ASSERT_NE("", owner.waitForLine("connected type 2", 20000)) << owner.errors();
    // Two guests search for the server at the same moment.
    ChildProcess guest(BinPath("link_server_probe"), {"share", "40F5849A", "-", "300"});
    ChildProcess second(BinPath("link_server_probe"), {"share", "40F5849A", "-", "300"});
    EXPECT_NE("", guest.waitForLine("connected type 6", 20000)) << guest.errors();
    EXPECT_NE("", second.waitForLine("connected type 6", 20000)) << second.errors();
    EXPECT_NE("", owner.waitForLine("done rounds 600 errors 0", 90000)) << owner.errors();
    EXPECT_NE("", guest.waitForLine("done rounds 300 errors 0", 90000)) << guest.errors();
    EXPECT_NE("", second.waitForLine("done rounds 300 errors 0", 90000)) << second.errors();
}

// Starts a program with standard output on a pipe; answers its pid.
pid_t Spawn(const std::vector<std::string>& argv, int* out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    *out = fds[0];
    return pid;
}

TEST_F(SimulatedRouter, CtrlCEndsAProcessHoldingAClientLinkAndTheServerSeesItGo) {
    auto server = LinkServer();
    ASSERT_GT(serverPort, 0) << server->errors();
    int out = -1;
    pid_t holder = Spawn({BinPath("link_server_probe"), "hold", std::to_string(serverPort)}, &out);
    ASSERT_GT(holder, 0);
    char buffer[64] = {};
    ssize_t n = read(out, buffer, sizeof buffer - 1);
    close(out);
    ASSERT_GT(n, 0);
    EXPECT_STREQ("holding\n", buffer);
    kill(holder, SIGINT);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; i++) {
        ended = waitpid(holder, &status, WNOHANG);
        if (ended == 0) usleep(10000);
    }
    if (ended == 0) {
        kill(holder, SIGKILL);
        waitpid(holder, &status, 0);
        FAIL() << "Ctrl+C did not end the process";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    for (int i = 0; i < 500 && server->errors().find("client left") == std::string::npos; i++)
        usleep(10000);
    EXPECT_NE(std::string::npos, server->errors().find("client connected"));
    EXPECT_NE(std::string::npos, server->errors().find("client left")) << server->errors();
    EXPECT_EQ(0, server->stop());
}

TEST_F(SimulatedRouter, EightClientsThroughOneServerLoseNothing) {
    auto server = LinkServer();
    ASSERT_GT(serverPort, 0) << server->errors();
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int id = 1; id <= 8; id++)
        clients.push_back(std::make_unique<ChildProcess>(
            BinPath("link_server_probe"),
            std::vector<std::string>{"load", std::to_string(serverPort), "300",
                                     std::to_string(id)}));
    for (int id = 1; id <= 8; id++) {
        std::string line = clients[id - 1]->waitForLine("load " + std::to_string(id), 120000);
        EXPECT_NE(std::string::npos, line.find("sent 300 lost 0 misrouted 0 disorder 0"))
            << "client " << id << ": " << line << clients[id - 1]->errors();
    }
    EXPECT_EQ(0, server->stop());
}

TEST(Beacons, AServerOnAnotherHostIsFoundOnceOnTheChosenInterface) {
    REQUIRE_PRIVATE_NETWORK();
    testsupport::NamespacePair net;
    if (!net.error.empty()) GTEST_SKIP() << net.error;
    const std::string ip = "/usr/sbin/ip";
    ChildProcess sim(
        ip, {"netns", "exec", net.modules, BinPath("corvane-sim"), "--serial", "40F5849A"});
    std::string ready = sim.waitForLine("ready tcp 40F5849A");
    ASSERT_NE("", ready) << sim.errors();
    ChildProcess server(ip,
                        {"netns", "exec", net.modules, BinPath("corvane-link-server"), "--serial",
                         "40F5849A", "--address", ready.substr(ready.rfind(' ') + 1), "--interface",
                         testsupport::kModuleAddress});
    int port = LastNumber(server.waitForLine("corvane-link-server ready"));
    ASSERT_GT(port, 0) << server.errors();
    testsupport::RunResult found =
        testsupport::Run(ip, {"netns", "exec", net.tool, BinPath("link_server_probe"), "discover",
                              testsupport::kToolAddress});
    EXPECT_EQ(0, found.status) << found.err;
    std::string expected = "server type 6 serial 40F5849A model 19 at " +
                           std::string(testsupport::kModuleAddress) + ":" + std::to_string(port);
    EXPECT_NE(std::string::npos, found.out.find(expected)) << found.out;
    EXPECT_NE(std::string::npos, found.out.find("found 1\n")) << found.out;
}

} // namespace
