// Finding link servers: local discovery on the loopback interface of the suite's private
// network, the multicast handles, the beacon interface lock and the server's responder
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ServerSupport.h"
#include "TestSupport.h"
#include "aMulticast.h"
#include "aDiscovery.h"
#include "aBeaconInterface.h"

using namespace serversupport;

namespace {

// inet_addr gives the group in network byte order, as the aMulticast calls are given it.
const uint32_t kGroup = inet_addr(aDISCOVERY_LOCAL_GROUP);
constexpr uint32_t kLoopback = 0x0100007F;

// The callback copies every reply's specifier and sets *f to true. Returning false ends the
// enumeration, which is how stopAtFirst keeps only the first server found.
std::vector<linkSpec> Discover(bool stopAtFirst = false) {
    struct Found {
        std::vector<linkSpec> specs;
        bool stop;
    } found{{}, stopAtFirst};
    aDiscovery_EnumerateModules(
        ALOOM,
        [](const linkSpec* s, bool* f, void* ctx) {
            auto* found = static_cast<Found*>(ctx);
            found->specs.push_back(*s);
            *f = true;
            return !found->stop;
        },
        &found, 0);
    return found.specs;
}

// UDP datagrams this namespace has sent so far (TCP traffic of the other tests' closing
// connections does not count).
uint64_t UdpSent() {
    // Counters come in pairs of lines that both begin "Udp:", one with the names and the next with
    // the values. The two are walked in step until "OutDatagrams" is reached, and 0 is answered if
    // it never is.
    std::ifstream snmp("/proc/self/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header)) {
        // rfind(..., 0) tests whether the line starts with "Udp:". The values line is consumed
        // together with its header, so it is never taken for a header.
        if (header.rfind("Udp:", 0) != 0 || !std::getline(snmp, values)) continue;
        std::istringstream names(header), counts(values);
        std::string name, count;
        while (names >> name && counts >> count)
            if (name == "OutDatagrams") return std::stoull(count);
    }
    return 0;
}

// A hand-made responder on one slot that answers every request with the given bytes.
class FakeServer {
  public:
    FakeServer(int slot, Bytes reply) : reply(std::move(reply)) {
        in = aMulticast_Create(0, kGroup, uint16_t(aDISCOVERY_LOCAL_REQUEST_PORT + slot), false);
        out = aMulticast_Create(0, kGroup, uint16_t(aDISCOVERY_LOCAL_REPLY_PORT + slot), true);
        // The loop checks stop only between receives. It relies on aMulticast_Receive giving up
        // after its timeout, so the destructor's join may wait up to one timeout.
        thread = std::thread([this] {
            while (!stop) {
                uint8_t request[8];
                // Only four-byte datagrams are counted and answered.
                if (aMulticast_Receive(in, request, sizeof request) == 4) {
                    requests++;
                    aMulticast_Send(out, this->reply.data(), this->reply.size());
                }
            }
        });
    }
    ~FakeServer() {
        // stop is set before join, so the thread leaves after its current receive returns. The
        // handles are destroyed only once the thread is no longer using them.
        stop = true;
        thread.join();
        aMulticast_Destroy(&in);
        aMulticast_Destroy(&out);
    }
    // Either handle is null if its port could not be taken, for example when another responder
    // already holds that slot.
    bool ready() const { return in && out; }
    std::atomic<int> requests{0};

  private:
    Bytes reply;
    aMulticastRef in = nullptr, out = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Builds a USB-type specifier with a fixed serial, model and port, giving the chosen IP address.
// The tests use it with a whole specifier's size and with sizes one byte either side of it.
Bytes SpecBytes(uint32_t ip, size_t size = sizeof(linkSpec)) {
    linkSpec s = {};
    s.type = ALOOM_USB;
    s.serialNumber = 0x11223344;
    s.model = 19;
    s.t.ip.ipAddress = ip;
    s.t.ip.ipPort = 5555;
    Bytes b(size, 0);
    // A shorter size copies only the start of the specifier, and a longer one leaves zero bytes
    // after it.
    memcpy(b.data(), &s, std::min(size, sizeof s));
    return b;
}

TEST(LocalDiscovery, WithNoServerProbesEverySlotAndSendsNothing) {
    REQUIRE_PRIVATE_NETWORK();
    uint64_t before = UdpSent();
    auto start = Clock::now();
    EXPECT_TRUE(Discover().empty());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "it waited for replies";
    // The UDP counter must not move, so with no server on any slot discovery sends no datagram. It
    // must also return within a second.
    EXPECT_EQ(before, UdpSent());
}

TEST(LocalDiscovery, RepliesCountOnlyWhenTheyAreWholeLocalSpecifiers) {
    REQUIRE_PRIVATE_NETWORK();
    struct Case {
        const char* what;
        Bytes reply;
        size_t found;
    };
    const std::vector<Case> cases = {
        {"a specifier from this host", SpecBytes(kLoopback), 1},
        {"127 bytes", SpecBytes(kLoopback, 127), 0},
        {"129 bytes", SpecBytes(kLoopback, 129), 0},
        {"a specifier naming another host", SpecBytes(inet_addr("10.1.2.3")), 0},
    };
    for (const Case& c : cases) {
        // A new responder on slot 3 for each case. It is destroyed at the end of each pass, which
        // frees the slot for the next case.
        FakeServer slot3(3, c.reply);
        ASSERT_TRUE(slot3.ready());
        std::vector<linkSpec> found = Discover();
        EXPECT_EQ(c.found, found.size()) << c.what;
        // However the reply is judged, exactly one request must reach the responder.
        EXPECT_EQ(1, slot3.requests.load()) << c.what << ": one request to port 9853";
        if (!found.empty()) {
            EXPECT_EQ(ALOOM_USB, found[0].type);
            EXPECT_EQ(0x11223344u, found[0].serialNumber);
            EXPECT_EQ(5555u, found[0].t.ip.ipPort);
        }
    }
}

TEST(LocalDiscovery, ACallbackThatStopsEndsTheSearch) {
    REQUIRE_PRIVATE_NETWORK();
    FakeServer first(1, SpecBytes(kLoopback));
    Bytes other = SpecBytes(kLoopback);
    other[4] = 0x55; // another serial number
    FakeServer second(7, other);
    uint64_t before = UdpSent();
    // The callback refuses to go on after the slot 1 reply, so the search ends before slot 7 is
    // asked. The UDP counter shows that at least one request went out.
    EXPECT_EQ(1u, Discover(true).size());
    EXPECT_GT(UdpSent(), before) << "the count of packets sent does not move";
    EXPECT_EQ(0, second.requests.load());
    // Without the stop, both slots answer, and the two serials count as two servers.
    EXPECT_EQ(2u, Discover(false).size());
}

TEST(Multicast, HandlesRefuseTheWrongDirectionAndNullAndHoldTheirPort) {
    REQUIRE_PRIVATE_NETWORK();
    aMulticastRef receiver = aMulticast_Create(0, kGroup, 9899, false);
    aMulticastRef sender = aMulticast_Create(kLoopback, kGroup, 9899, true);
    ASSERT_NE(nullptr, receiver);
    ASSERT_NE(nullptr, sender);
    // A second receiver on 9899 is refused while the first holds the port.
    EXPECT_EQ(nullptr, aMulticast_Create(0, kGroup, 9899, false)) << "the port is held";
    uint8_t b[4] = {1, 2, 3, 4};
    // The error codes seen here: -3 for using a handle in the wrong direction, -2 for a null
    // handle, -1 when nothing arrives, and otherwise the byte count.
    EXPECT_EQ(-3, aMulticast_Send(receiver, b, 4));
    EXPECT_EQ(-3, aMulticast_Receive(sender, b, 4));
    EXPECT_EQ(-2, aMulticast_Send(nullptr, b, 4));
    EXPECT_EQ(-2, aMulticast_Receive(nullptr, b, 4));
    EXPECT_EQ(4, aMulticast_Send(sender, b, 4));
    uint8_t got[8] = {};
    EXPECT_EQ(4, aMulticast_Receive(receiver, got, sizeof got));
    EXPECT_EQ(0, memcmp(b, got, 4));
    auto start = Clock::now();
    EXPECT_EQ(-1, aMulticast_Receive(receiver, got, sizeof got)) << "nothing more came";
    // Receive blocks for its timeout, at least 800 ms here, before answering -1.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(800));
    // Without waiting, and naming the sender.
    uint32_t from = 0;
    EXPECT_EQ(-2, aMulticast_ReceiveNow(nullptr, got, sizeof got, &from));
    // ReceiveNow also needs somewhere to put the sender's address, so a null pointer for it gives
    // -2.
    EXPECT_EQ(-2, aMulticast_ReceiveNow(receiver, got, sizeof got, nullptr));
    EXPECT_EQ(-3, aMulticast_ReceiveNow(sender, got, sizeof got, &from));
    start = Clock::now();
    EXPECT_EQ(-1, aMulticast_ReceiveNow(receiver, got, sizeof got, &from)) << "nothing waits";
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "it waited";
    ASSERT_EQ(4, aMulticast_Send(sender, b, 4));
    memset(got, 0, sizeof got);
    // ReceiveNow does not wait, so poll waits up to 2000 ms for the datagram first.
    pollfd ready = {aMulticast_Socket(receiver), POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, 2000));
    // A two-byte buffer cuts the four-byte datagram to two bytes, and 2 is answered. from gets the
    // sender's address, which is loopback here.
    EXPECT_EQ(2, aMulticast_ReceiveNow(receiver, got, 2, &from)) << "cut to the buffer";
    EXPECT_EQ(0, memcmp(b, got, 2));
    EXPECT_EQ(kLoopback, from);
    // Destroy sets the handle to null, so destroying it again meets a null handle and answers -2.
    EXPECT_EQ(0, aMulticast_Destroy(&receiver));
    EXPECT_EQ(nullptr, receiver);
    EXPECT_EQ(-2, aMulticast_Destroy(&receiver));
    aMulticast_Destroy(&sender);
}

TEST(BeaconInterface, TakesAddressesEmptyAndStarAndRefusesNamesWithoutLocking) {
    for (const char* good : {"192.168.1.5", "", "*"}) {
        // A dotted address, the empty string and "*" are each accepted and read back unchanged.
        // The lock is released after each one.
        ASSERT_TRUE(zBeaconInterface_setAndLock(good)) << good;
        EXPECT_EQ(good, zBeaconInterface_get());
        zBeaconInterface_unlock();
    }
    // "eth0" is refused. The value stays "*", the last one set.
    EXPECT_FALSE(zBeaconInterface_setAndLock("eth0"));
    EXPECT_EQ("*", zBeaconInterface_get());
    // The lock is free: another thread takes it at once.
    std::thread([] {
        // Only succeeds if the refusal above did not leave the lock held. The backup holds the
        // value that was current, "*", and restoreAndUnlock puts it back.
        ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.0.0.1"));
        EXPECT_EQ("*", zBeaconInterface_getBackup());
        zBeaconInterface_restoreAndUnlock();
    }).join();
    EXPECT_EQ("*", zBeaconInterface_get());
    // Leaves the interface set to the empty string and unlocked when the test ends.
    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    zBeaconInterface_unlock();
}

TEST(Responder, AnswersOnlyTheRightRequestAndOnlyOnceTheModelIsKnown) {
    REQUIRE_PRIVATE_NETWORK();
    testsupport::ScriptedModule module(testsupport::ScriptedModule::Transport::Tcp, 4);
    // The server is put on a TCP link to the scripted module on loopback.
    aLinkRef link = aLink_CreateTCPIP(module.serial(), htonl(INADDR_LOOPBACK), module.port());
    ASSERT_NE(0u, link);
    aServerRef server = aServer_Create(link, 0, true);
    ASSERT_EQ(aErrNone, aServer_Start(server));
    // The first free slot is the server's.
    int slot = 0;
    // Only the server started here is expected to answer in this namespace, so the first request
    // port that cannot be bound is taken to be its slot.
    for (; slot < aDISCOVERY_LOCAL_SLOTS; slot++) {
        aMulticastRef probe =
            aMulticast_Create(0, kGroup, uint16_t(aDISCOVERY_LOCAL_REQUEST_PORT + slot), false);
        if (!probe) break;
        aMulticast_Destroy(&probe);
    }
    ASSERT_LT(slot, aDISCOVERY_LOCAL_SLOTS);
    // ask sends to the server's request port, and hear listens on the matching reply port.
    aMulticastRef ask =
        aMulticast_Create(0, kGroup, uint16_t(aDISCOVERY_LOCAL_REQUEST_PORT + slot), true);
    aMulticastRef hear =
        aMulticast_Create(0, kGroup, uint16_t(aDISCOVERY_LOCAL_REPLY_PORT + slot), false);
    // Sends the four bytes of value in host order and answers the reply's length, or -1 when
    // nothing arrives in time.
    auto askWith = [&](uint32_t value) {
        uint8_t request[4];
        memcpy(request, &value, 4);
        aMulticast_Send(ask, request, 4);
        uint8_t reply[256];
        return aMulticast_Receive(hear, reply, sizeof reply);
    };
    EXPECT_EQ(-1, askWith(0xABCDDCBB)) << "a wrong value";
    EXPECT_EQ(-1, askWith(aDISCOVERY_LOCAL_REQUEST)) << "no model yet";
    aServer_SetModel(server, 19);
    aServer_SetModuleAddress(server, 4);
    // After SetModel and SetModuleAddress, the right request gets a 128-byte reply.
    EXPECT_EQ(128, askWith(aDISCOVERY_LOCAL_REQUEST));
    // Datagrams sent straight to the request port: only a whole request from this host's
    // loopback is answered.
    ASSERT_EQ(
        0, testsupport::Run("/usr/sbin/ip", {"addr", "add", "10.213.9.1/32", "dev", "lo"}, {}, 20)
               .status);
    struct Datagram {
        const char* from;
        const char* to;
        size_t extra; // bytes after the request value
        bool answered;
    };
    const std::vector<Datagram> datagrams = {
        {"127.0.0.1", "127.0.0.1", 0, true},   {"127.0.0.1", "127.0.0.1", 1, false},
        {"127.0.0.1", "127.0.0.1", 60, false}, {"10.213.9.1", "10.213.9.1", 0, false},
        {"10.213.9.1", "127.0.0.1", 0, false},
    };
    for (const Datagram& d : datagrams) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from = {}, to = {};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = inet_addr(d.from);
        to.sin_addr.s_addr = inet_addr(d.to);
        to.sin_port = htons(uint16_t(aDISCOVERY_LOCAL_REQUEST_PORT + slot));
        // Bytes after the request value are filled with 0x5A.
        std::vector<uint8_t> request(4 + d.extra, 0x5A);
        const uint32_t value = aDISCOVERY_LOCAL_REQUEST;
        memcpy(request.data(), &value, 4);
        // Binding fixes the source address that the server sees.
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from));
        ASSERT_EQ(ssize_t(request.size()), sendto(fd, request.data(), request.size(), 0,
                                                  reinterpret_cast<sockaddr*>(&to), sizeof to));
        close(fd);
        uint8_t reply[256];
        EXPECT_EQ(d.answered ? 128 : -1, aMulticast_Receive(hear, reply, sizeof reply))
            << d.from << " to " << d.to << " with " << d.extra << " more bytes";
    }
    // Removes the extra address again so later tests do not see it.
    testsupport::Run("/usr/sbin/ip", {"addr", "del", "10.213.9.1/32", "dev", "lo"}, {}, 20);
    aMulticast_Destroy(&ask);
    aMulticast_Destroy(&hear);
    // With the test's own handles closed, normal discovery must find exactly this server. It must
    // report the model and module address set above, a loopback address, and the port
    // aServer_GetPort reports.
    std::vector<linkSpec> found = Discover();
    ASSERT_EQ(1u, found.size());
    uint16_t port = 0;
    aServer_GetPort(server, &port);
    EXPECT_EQ(ALOOM_TCPIP, found[0].type);
    EXPECT_EQ(module.serial(), found[0].serialNumber);
    EXPECT_EQ(19u, found[0].model);
    EXPECT_EQ(4u, found[0].module);
    EXPECT_EQ(kLoopback, found[0].t.ip.ipAddress);
    EXPECT_EQ(port, found[0].t.ip.ipPort);
    aServer_Destroy(&server);
    aLink_Destroy(&link);
}

TEST(Interfaces, ConvertNeedsRoomForAnyAddress) {
    char text[16];
    EXPECT_EQ(9u, aDiscovery_ConvertIPv4Interface(inet_addr("127.0.0.1"), text, sizeof text));
    EXPECT_STREQ("127.0.0.1", text);
    EXPECT_EQ(0u, aDiscovery_ConvertIPv4Interface(inet_addr("127.0.0.1"), text, 15));
    // With no array to fill, no interfaces are reported.
    EXPECT_EQ(0u, aDiscovery_GetIPv4Interfaces(nullptr, 50));
}

} // namespace
