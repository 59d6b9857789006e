// Sharing one simulated module: Link objects with the default settings in this process,
// two processes, corvane-link-server with its clients, Ctrl+C, beacons between namespaces
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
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

// Serial of the simulated router; the string "40F5849A" passed to the programs below is this value
// printed as eight upper-case hex digits.
constexpr uint32_t kRouter = 0x40F5849A;
// Serial of the second simulated module, which SetUp attaches to the router's bus at address 6.
constexpr uint32_t kBusModule = 0x11223344;

// The address is put in network order with htonl while the port is stored exactly as given.
// Callers here pass a port that PortOf read from the simulator.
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

// Asks the module itself through a SystemClass bound at index 0. Any error from getSerialNumber
// turns into 0, so callers compare against the expected serial rather than testing for success.
uint32_t SerialOf(Module& m) {
    SystemClass system;
    system.init(&m, 0);
    uint32_t serial = 0;
    return system.getSerialNumber(&serial) == aErrNone ? serial : 0;
}

// The last word of a line such as "corvane-link-server ready 40F5849A 49153".
int LastNumber(const std::string& line) {
    // rfind gives npos on a line without a space, and npos + 1 wraps to 0, so the whole line is
    // parsed. An empty line gives 0, which the callers' ASSERT_GT(port, 0) then reports as a
    // failed start-up. A last word that is not a number makes std::stoi throw.
    return line.empty() ? 0 : std::stoi(line.substr(line.rfind(' ') + 1));
}

// Defined below, beside the tests that start programs.
pid_t Spawn(const std::vector<std::string>& argv, int* out);

// Each test gets a router with one module behind it on its bus, served over TCP on loopback. The
// fixture stores the router's TCP port in port, and LinkServer stores the link server's port in
// serverPort.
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
        // The bus module must be attached before start(), and the test stops at once if the attach
        // is refused.
        ASSERT_TRUE(sim.attach(r, sim.add(bus)));
        // Port 0 lets the system choose a free port. The real number is read back with PortOf once
        // start() has run.
        sim.listenTcp(r, "127.0.0.1", 0);
        // start() answers an empty string on success, so any other text is shown as the reason for
        // the failure.
        ASSERT_EQ("", sim.start());
        port = PortOf(sim, kRouter);
    }
    std::unique_ptr<ChildProcess> LinkServer() {
        auto server = std::make_unique<ChildProcess>(
            BinPath("corvane-link-server"),
            std::vector<std::string>{"--serial", "40F5849A", "--address",
                                     "127.0.0.1:" + std::to_string(port), "--local-only"});
        // The ready line ends with the port the server listens on. If the line never comes,
        // serverPort stays 0 and the caller's ASSERT_GT stops the test.
        serverPort = LastNumber(server->waitForLine("corvane-link-server ready 40F5849A"));
        return server;
    }
    // A process holding a client link to the server; said gets its first output.
    pid_t Holder(std::string* said) {
        // Starts at -1 so the close below is skipped when Spawn fails at pipe() and never sets it.
        int out = -1;
        pid_t holder =
            Spawn({BinPath("link_server_probe"), "hold", std::to_string(serverPort)}, &out);
        char buffer[64] = {};
        // This is a single read of at most 63 bytes into a zeroed buffer, so the text always ends
        // with a NUL. Output split across several writes may arrive cut short, and said is left
        // unchanged if nothing is read.
        if (holder > 0 && read(out, buffer, sizeof buffer - 1) > 0) *said = buffer;
        // Only the first output is wanted, so the read end is closed at once whether or not the
        // read worked.
        if (out >= 0) close(out);
        return holder;
    }
    Simulator sim;
    // The simulated router's TCP port, set at the end of SetUp.
    uint16_t port = 0;
    // The link server's port. It stays 0 until LinkServer sees the ready line.
    int serverPort = 0;
};

TEST_F(SimulatedRouter, LinksWithTheDefaultSettingsShareTheModuleThroughAServer) {
    // The first constructor argument is the module address; the last check expects
    // getModuleAddress to still report 2.
    Module first(2, 0);
    ASSERT_EQ(aErrNone, first.connectFromSpec(TcpSpec(kRouter, port)));
    aLoomConfig config;
    first.getConfig(&config);
    // A non-zero assignedPort means connecting this Link also set up a server for the module.
    EXPECT_NE(0, config.assignedPort) << "no server was made";
    EXPECT_EQ(kRouter, SerialOf(first));

    // The module is served now: another Link finds the server and goes through it.
    Module second(2, 0);
    // The second Link is given only the transport and the serial, so it must find the module
    // through discovery. The checks below show it reached the module through the first Link's
    // server port rather than the router directly.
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
    // Connecting another module through first leaves first's own address unchanged.
    EXPECT_EQ(2, first.getModuleAddress());
}

TEST_F(SimulatedRouter, ProcessesWorkWithOneModuleAtTheSameTime) {
    // The owner is given the router's loopback address and runs 600 rounds. The two guests get "-"
    // in place of an address and 300 rounds each, so they must find the owner's server.
    ChildProcess owner(BinPath("link_server_probe"),
                       {"share", "40F5849A", "127.0.0.1:" + std::to_string(port), "600"});
    // A 20000 timeout is passed here. An empty answer means the line never appeared, and the
    // owner's errors are printed with the failure.
    ASSERT_NE("", owner.waitForLine("connected type 2", 20000)) << owner.errors();
    // Two guests search for the server at the same moment.
    ChildProcess guest(BinPath("link_server_probe"), {"share", "40F5849A", "-", "300"});
    ChildProcess second(BinPath("link_server_probe"), {"share", "40F5849A", "-", "300"});
    EXPECT_NE("", guest.waitForLine("connected type 6", 20000)) << guest.errors();
    EXPECT_NE("", second.waitForLine("connected type 6", 20000)) << second.errors();
    // Every round count must be matched by "errors 0" in the probe's own summary line.
    EXPECT_NE("", owner.waitForLine("done rounds 600 errors 0", 90000)) << owner.errors();
    EXPECT_NE("", guest.waitForLine("done rounds 300 errors 0", 90000)) << guest.errors();
    EXPECT_NE("", second.waitForLine("done rounds 300 errors 0", 90000)) << second.errors();
    // The owner serves until now, however soon its own rounds end.
    EXPECT_EQ(0, owner.stop()) << owner.errors();
}

// Starts a program with standard output on a pipe; answers its pid.
pid_t Spawn(const std::vector<std::string>& argv, int* out) {
    // Standard output of the child goes to fds[1], and the parent keeps fds[0] to read from.
    int fds[2];
    // Only this failure returns before *out is set. If fork fails instead, -1 is returned with
    // *out already holding the read end.
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // In the child, standard output now writes into the pipe, and the unused read end is
        // closed.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // argv[0] is used as the path, so callers pass a full path from BinPath.
        execv(args[0], args.data());
        // If execv fails, _exit ends the forked copy of the test at once with 127, without running
        // the test process's exit handlers.
        _exit(127);
    }
    // Closing the parent's write end means the reader sees end of file once the child and its own
    // copies of the pipe are gone.
    close(fds[1]);
    *out = fds[0];
    return pid;
}

TEST_F(SimulatedRouter, CtrlCEndsAProcessHoldingAClientLinkAndTheServerSeesItGo) {
    auto server = LinkServer();
    ASSERT_GT(serverPort, 0) << server->errors();
    std::string said;
    pid_t holder = Holder(&said);
    ASSERT_GT(holder, 0);
    EXPECT_EQ("holding\n", said);
    // SIGINT is the signal Ctrl+C sends.
    kill(holder, SIGINT);
    int status = 0;
    pid_t ended = 0;
    // This polls without blocking every 10 ms, up to 1000 times, which is about ten seconds.
    for (int i = 0; i < 1000 && ended == 0; i++) {
        ended = waitpid(holder, &status, WNOHANG);
        if (ended == 0) usleep(10000);
    }
    // A holder that is still running is killed and reaped, so no process outlives the failed test.
    if (ended == 0) {
        kill(holder, SIGKILL);
        waitpid(holder, &status, 0);
        FAIL() << "Ctrl+C did not end the process";
    }
    // The holder must end by SIGINT itself, not by a normal exit or another signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    // This waits up to 500 × 10 ms, about five seconds, for the server's error output to report
    // the departure.
    for (int i = 0; i < 500 && server->errors().find("client left") == std::string::npos; i++)
        usleep(10000);
    EXPECT_NE(std::string::npos, server->errors().find("client connected"));
    EXPECT_NE(std::string::npos, server->errors().find("client left")) << server->errors();
    EXPECT_EQ(0, server->stop());
}

TEST_F(SimulatedRouter, AClientThatStopsAnsweringIsNoticedAsGone) {
    auto server = LinkServer();
    ASSERT_GT(serverPort, 0) << server->errors();
    std::string said;
    pid_t holder = Holder(&said);
    ASSERT_GT(holder, 0);
    // Frozen, its connection stays open: only the missing heartbeats tell.
    kill(holder, SIGSTOP);
    // A longer wait than the Ctrl+C test, 1500 × 10 ms or about fifteen seconds, leaves room for
    // heartbeats to time out.
    for (int i = 0; i < 1500 && server->errors().find("client left") == std::string::npos; i++)
        usleep(10000);
    EXPECT_NE(std::string::npos, server->errors().find("client left")) << server->errors();
    // SIGKILL also ends a stopped process, and waitpid reaps it.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(0, server->stop());
}

TEST_F(SimulatedRouter, EightClientsThroughOneServerLoseNothing) {
    auto server = LinkServer();
    ASSERT_GT(serverPort, 0) << server->errors();
    std::vector<std::unique_ptr<ChildProcess>> clients;
    // All eight load clients start before any result is read. Each sends 300 requests tagged with
    // its own id from 1 to 8.
    for (int id = 1; id <= 8; id++)
        clients.push_back(std::make_unique<ChildProcess>(
            BinPath("link_server_probe"),
            std::vector<std::string>{"load", std::to_string(serverPort), "300",
                                     std::to_string(id)}));
    for (int id = 1; id <= 8; id++) {
        // The waits run one after another, each for up to 120000. An empty line on timeout fails
        // the find below, and that client's errors are printed.
        std::string line = clients[id - 1]->waitForLine("load " + std::to_string(id), 120000);
        EXPECT_NE(std::string::npos, line.find("sent 300 lost 0 misrouted 0 disorder 0"))
            << "client " << id << ": " << line << clients[id - 1]->errors();
    }
    EXPECT_EQ(0, server->stop());
}

// The built server's arguments for serving a scripted module on loopback.
std::vector<std::string> ServeScripted(const testsupport::ScriptedModule& module) {
    // Nine bytes hold eight hex digits and the NUL, so 0x40F5849A becomes "40F5849A".
    char serial[9];
    snprintf(serial, sizeof serial, "%08X", module.serial());
    // Only the serial and the module's loopback address are given, with no interface or key
    // options.
    return {"--serial", serial, "--address", "127.0.0.1:" + std::to_string(module.port())};
}

// Told to stop while a client floods a silent address, the built server ends with its
// normal status instead of working through the queue.
TEST(ServerAbuse, SigtermEndsTheServerUnderAFlood) {
    REQUIRE_PRIVATE_NETWORK();
    testsupport::ScriptedModule module(testsupport::ScriptedModule::Transport::Tcp, 4);
    module.setValue(3, 8, 0, {19});
    ChildProcess server(BinPath("corvane-link-server"), ServeScripted(module));
    int port = LastNumber(server.waitForLine("corvane-link-server ready"));
    ASSERT_GT(port, 0) << server.errors();
    RawClient flooder{uint16_t(port)};
    const Bytes silent = Image(0x20, {3, 0x4A, 0x20}); // no module has that address
    // All 3000 requests go out before any reply is read.
    for (int i = 0; i < 3000; i++)
        flooder.send(silent);
    // At least one copy must have reached the module, so the server is still forwarding the flood
    // when it is told to stop.
    ASSERT_TRUE(module.awaitCount(silent, 1)) << "the flood never reached the module";
    // The 10000 passed to stop matches the ten seconds named in the message. 0 is the normal exit
    // status expected after SIGTERM.
    EXPECT_EQ(0, server.stop(10000)) << "no clean exit within ten seconds of SIGTERM\n"
                                     << server.errors();
}

// Clients that send thousands of requests without reading and then vanish, while the module
// is slow enough that the server cannot keep up: the server takes in everything at once and
// keeps a bounded queue per client, so libzmq never stops reading a connection and the
// heartbeat on a vanished one never meets stopped input (libzmq aborts the process then).
// The client that reads is answered all along.
TEST(ServerAbuse, FloodingClientsThatVanishNeitherStopTheServerNorOtherClients) {
    REQUIRE_PRIVATE_NETWORK();
    testsupport::ScriptedModule module(testsupport::ScriptedModule::Transport::Tcp, 4);
    module.setValue(3, 8, 0, {19});
    // Values 10 and 11 get different answers, so the reader's replies to Get(11) can never be
    // mistaken for replies to the flood's Get(10).
    module.setValue(3, 10, 0, {10});
    module.setValue(3, 11, 0, {11});
    ChildProcess server(BinPath("corvane-link-server"), ServeScripted(module));
    int port = LastNumber(server.waitForLine("corvane-link-server ready"));
    ASSERT_GT(port, 0) << server.errors();
    // The delay is set only after the server has reported ready, so start-up runs at full speed.
    module.setReplyDelay(10);
    RawClient reader{uint16_t(port)};
    // Each request must get exactly the reply for value 11 within 5000. An ASSERT inside the
    // lambda only leaves the lambda, so every call is wrapped in ASSERT_NO_FATAL_FAILURE to stop
    // the test.
    auto readerIsAnswered = [&](int requests, const char* when) {
        for (int i = 0; i < requests; i++) {
            reader.send(Get(11));
            ASSERT_EQ(Image(4, {3, 11, 0, 11}), reader.receive(5000))
                << when << ", request " << i << "\n"
                << server.errors();
        }
    };
    // A second round shows that a fresh flooder is handled the same way after the first has
    // vanished.
    for (int round = 0; round < 2; round++) {
        zsock_t* flooder = zsock_new(ZMQ_DEALER);
        // A send high-water mark of 0 puts no limit on the local queue, so all 3000 frames are
        // accepted without blocking. The flooder never reads its replies.
        zsock_set_sndhwm(flooder, 0);
        zsock_connect(flooder, "tcp://127.0.0.1:%d", port);
        for (int i = 0; i < 3000; i++) {
            zframe_t* f = zframe_new(Get(10).data(), Get(10).size());
            zframe_send(&f, flooder, 0);
        }
        ASSERT_NO_FATAL_FAILURE(readerIsAnswered(100, "during the flood"));
        // Each of those went after at most one of the flood's: what the server kept of the
        // flood has been served, and the rest was dropped.
        module.clearReceived();
        ASSERT_NO_FATAL_FAILURE(readerIsAnswered(2, "after the flood"));
        EXPECT_EQ(0u, module.count(Get(10))) << "round " << round << ": the flood goes on";
        // Gone with its replies unread and no goodbye; then past its heartbeats.
        zsock_destroy(&flooder);
        ASSERT_NO_FATAL_FAILURE(readerIsAnswered(100, "after the flooder left"));
    }
    // Here stop is given only 1000, a second, to see a clean exit after SIGTERM.
    EXPECT_EQ(0, server.stop(1000)) << "no clean exit within a second of SIGTERM\n"
                                    << server.errors();
}

TEST(Beacons, AServerOnAnotherHostIsFoundOnceOnTheChosenInterface) {
    REQUIRE_PRIVATE_NETWORK();
    testsupport::NamespacePair net;
    // The namespace pair could not be built on this machine, so the test is skipped with the
    // reason.
    if (!net.error.empty()) GTEST_SKIP() << net.error;
    const std::string ip = "/usr/sbin/ip";
    ChildProcess sim(
        ip, {"netns", "exec", net.modules, BinPath("corvane-sim"), "--serial", "40F5849A"});
    // The last word of the simulator's ready line is its TCP address, passed on as the server's
    // --address.
    std::string ready = sim.waitForLine("ready tcp 40F5849A");
    ASSERT_NE("", ready) << sim.errors();
    ChildProcess server(ip,
                        {"netns", "exec", net.modules, BinPath("corvane-link-server"), "--serial",
                         "40F5849A", "--address", ready.substr(ready.rfind(' ') + 1), "--interface",
                         testsupport::kModuleAddress, "--insecure"});
    // The server's ready line ends with its listening port, which must appear in the discovered
    // address below.
    int port = LastNumber(server.waitForLine("corvane-link-server ready"));
    ASSERT_GT(port, 0) << server.errors();
    // The probe runs in the other namespace and searches from the tool address only.
    testsupport::RunResult found =
        testsupport::Run(ip, {"netns", "exec", net.tool, BinPath("link_server_probe"), "discover",
                              testsupport::kToolAddress});
    EXPECT_EQ(0, found.status) << found.err;
    std::string expected = "server type 6 serial 40F5849A model 19 at " +
                           std::string(testsupport::kModuleAddress) + ":" + std::to_string(port);
    EXPECT_NE(std::string::npos, found.out.find(expected)) << found.out;
    // "found 1" checks that the single server was reported once, not once per interface or per
    // beacon.
    EXPECT_NE(std::string::npos, found.out.find("found 1\n")) << found.out;
}

// Two hosts: the module and its server on one, a client on the other.
class TwoHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        // net is built before SetUp runs. A non-empty error means the namespaces are missing, and
        // the test is skipped.
        if (!net.error.empty()) GTEST_SKIP() << net.error;
        sim = std::make_unique<ChildProcess>(
            ip, std::vector<std::string>{"netns", "exec", net.modules, BinPath("corvane-sim"),
                                         "--serial", "40F5849A"});
        std::string ready = sim->waitForLine("ready tcp 40F5849A");
        ASSERT_NE("", ready) << sim->errors();
        // Keeps the simulator's address, the last word of its ready line, for Server() to pass as
        // --address.
        module = ready.substr(ready.rfind(' ') + 1);
    }
    // Every server runs in the modules namespace with the same serial and module address. Each
    // test's options are appended after these.
    std::vector<std::string> Server(const std::vector<std::string>& options) {
        std::vector<std::string> args = {
            "netns",    "exec",     net.modules, BinPath("corvane-link-server"),
            "--serial", "40F5849A", "--address", module};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
    // The public key --keygen printed for a new pair in the file.
    std::string Keygen(const std::string& file) {
        // --keygen writes the pair to the file and prints the public key on standard output.
        testsupport::RunResult r =
            testsupport::Run(BinPath("corvane-link-server"), {"--keygen", file});
        EXPECT_EQ(0, r.status) << r.err;
        // Takes the 40 characters after the first seven of the output, or an empty string if the
        // output has seven characters or fewer. EXPECT rather than ASSERT lets the test go on with
        // whatever came back.
        return r.out.size() > 7 ? r.out.substr(7, 40) : "";
    }
    testsupport::RunResult Probe(const std::string& where, const std::string& key,
                                 const std::string& pair) {
        // The probe runs from the tool namespace with the server's public key and a client
        // key-pair file, and sends 20 requests, which matches the "sent 20" check.
        return testsupport::Run(ip, {"netns", "exec", net.tool, BinPath("link_server_probe"),
                                     "secure", where, key, pair, "20"});
    }
    const std::string ip = "/usr/sbin/ip";
    testsupport::NamespacePair net;
    std::unique_ptr<ChildProcess> sim;
    std::string module;
};

TEST_F(TwoHosts, WithoutOptionsTheServerListensOnLoopbackOnly) {
    ChildProcess server(ip, Server({}));
    int port = LastNumber(server.waitForLine("corvane-link-server ready"));
    ASSERT_GT(port, 0) << server.errors();
    testsupport::RunResult tcp =
        testsupport::Run(ip, {"netns", "exec", net.modules, "cat", "/proc/net/tcp"});
    char listening[32];
    // A listening socket shows its port in four hex digits, a zero remote address, and state 0A,
    // which is LISTEN. For example, port 49153 gives ":C001 00000000:0000 0A".
    snprintf(listening, sizeof listening, ":%04X 00000000:0000 0A", unsigned(port));
    size_t at = tcp.out.find(listening);
    ASSERT_NE(std::string::npos, at) << tcp.out;
    EXPECT_EQ("0100007F", tcp.out.substr(at - 8, 8)) << "bound elsewhere than 127.0.0.1";
    // A second match after the first would mean another listening socket on that port, bound to
    // some other address.
    EXPECT_EQ(std::string::npos, tcp.out.find(listening, at + 1)) << tcp.out;
}

TEST_F(TwoHosts, ANetworkInterfaceIsServedOnlyToClientsWithAnAllowedKey) {
    testsupport::TempDir keys;
    const std::string serverKey = Keygen(keys.file("server"));
    const std::string clientKey = Keygen(keys.file("client"));
    Keygen(keys.file("stranger"));
    // The allow file holds a comment line and the client's key, with mode 0600. The same key also
    // goes into "open" with mode 0644, which others can read.
    testsupport::WriteFile(keys.file("allow"), "# the bench client\n" + clientKey + "\n");
    ASSERT_EQ(0, chmod(keys.file("allow").c_str(), 0600));
    testsupport::WriteFile(keys.file("open"), clientKey + "\n");
    ASSERT_EQ(0, chmod(keys.file("open").c_str(), 0644));
    // Start-ups that must be refused: no keys at all, or keys others may read.
    const std::vector<std::vector<std::string>> refused = {
        {"--interface", testsupport::kModuleAddress},
        {"--interface", testsupport::kModuleAddress, "--key", keys.file("server"), "--allow",
         keys.file("open")},
    };
    for (const auto& options : refused) {
        // Each refused start-up runs with a limit of 20, must exit with status 1, and must never
        // print its ready line.
        testsupport::RunResult r = testsupport::Run(ip, Server(options), {}, 20);
        // options.back() names the last option in the failure message, so the two cases can be
        // told apart.
        EXPECT_EQ(1, r.status) << options.back() << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("ready")) << r.out;
    }
    ChildProcess server(ip, Server({"--interface", testsupport::kModuleAddress, "--key",
                                    keys.file("server"), "--allow", keys.file("allow")}));
    int port = LastNumber(server.waitForLine("corvane-link-server ready"));
    ASSERT_GT(port, 0) << server.errors();
    const std::string where = std::string(testsupport::kModuleAddress) + ":" + std::to_string(port);
    // The client's pair is on the allow list, and the key given for the server is the server's
    // real one.
    testsupport::RunResult allowed = Probe(where, serverKey, keys.file("client"));
    EXPECT_EQ(0, allowed.status) << allowed.out << allowed.err;
    EXPECT_NE(std::string::npos, allowed.out.find("sent 20 lost 0 misrouted 0 disorder 0"))
        << allowed.out;
    struct Refusal {
        const char* why;
        std::string key;
        std::string pair;
    };
    // The stranger's pair is valid but not listed. The second case gives the client's own key as
    // the expected server key, so the server cannot match it.
    const std::vector<Refusal> refusals = {
        {"a key not on the list", serverKey, keys.file("stranger")},
        {"the wrong server key", clientKey, keys.file("client")},
    };
    for (const Refusal& r : refusals) {
        testsupport::RunResult got = Probe(where, r.key, r.pair);
        // Each refusal must show as a non-zero status and a "connect failed" line from the probe.
        EXPECT_NE(0, got.status) << r.why;
        EXPECT_NE(std::string::npos, got.out.find("connect failed")) << r.why << ": " << got.out;
    }
    EXPECT_EQ(0, server.stop());
}

} // namespace
