// Modules that are plugged in after the simulator started, or pulled out for good
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SimBench.h"
#include "Simulator.h"

namespace {

// A loopback port free now, for a module that listens only later.
uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Connects and asks for the module's address: true when a module answered.
bool Answers(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    Bytes query = H("AD 00"), reply(2);
    ok = ok && write(fd, query.data(), query.size()) == 2;
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ok = ok && read(fd, reply.data(), 2) == 2 && reply == H("02 00");
    close(fd);
    return ok;
}

TEST(SimPresence, ModulesAppearLateAndLeaveForGood) {
    Simulator sim;
    SimModuleConfig late, leaving;
    late.serial = 0x11111111;
    late.appearMs = 300;
    leaving.serial = 0x22222222;
    leaving.leaveMs = 300;
    SimModule& l = sim.add(late);
    SimModule& g = sim.add(leaving);
    uint16_t latePort = FreePort(), leavingPort = FreePort();
    sim.listenTcp(l, "127.0.0.1", latePort);
    sim.listenTcp(g, "127.0.0.1", leavingPort);
    ASSERT_EQ("", sim.start());

    EXPECT_TRUE(sim.with([&] { return sim.restarting(l); })) << "not plugged in yet";
    EXPECT_FALSE(Answers(latePort));
    EXPECT_TRUE(Answers(leavingPort));

    ASSERT_TRUE(sim.waitFor([&] { return !sim.restarting(l); }, 3000));
    EXPECT_TRUE(Answers(latePort));

    ASSERT_TRUE(sim.waitFor([&] { return sim.restarting(g); }, 3000));
    EXPECT_FALSE(Answers(leavingPort));
    // Well past a restart's time it is still away.
    EXPECT_FALSE(sim.waitFor([&] { return !sim.restarting(g); }, 1000));
    EXPECT_FALSE(Answers(leavingPort));
}

} // namespace
