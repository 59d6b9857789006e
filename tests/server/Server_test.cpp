// The link server against a scripted module on TCP, with raw ZeroMQ clients: routing of
// replies, stream frames, force route, set-bytes runs, flushing and clean-up
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <thread>

#include "ServerSupport.h"
#include "aTime.h"
#include "aUEI.h"

using namespace serversupport;

namespace {

constexpr uint8_t kModule = 4;

class Served : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        ASSERT_NE(0u, served.client) << "no server over the scripted module";
        // Values the tests ask for: options 10 to 13 answer their own number.
        for (uint8_t option = 10; option < 14; option++)
            served.module.setValue(3, option, 0, {option});
        served.module.clearReceived();
    }
    size_t countTo(const Bytes& image) { return served.module.count(image); }
    ServedScripted served;
};

TEST_F(Served, ClientsGetTheirOwnRepliesInTheOrderTheyAsked) {
    RawClient a(served.port), b(served.port);
    struct Case {
        RawClient* client;
        uint8_t option;
    };
    const std::vector<Case> asked = {{&a, 10}, {&b, 11}, {&a, 12}, {&b, 13}, {&a, 11}, {&b, 10}};
    for (const Case& c : asked)
        c.client->send(Get(c.option));
    for (const Case& c : asked)
        EXPECT_EQ(Image(kModule, {3, c.option, 0, c.option}), c.client->receive())
            << "reply to option " << int(c.option);
    EXPECT_TRUE(a.receive(200).empty());
    EXPECT_TRUE(b.receive(200).empty());
}

TEST_F(Served, AnUnansweredRequestLeavesNothingAndTheNextReplyFindsItsClient) {
    RawClient a(served.port), b(served.port);
    a.send(Get(20)); // no value: the scripted module answers an error reply
    EXPECT_FALSE(a.receive().empty());
    a.send(Image(kModule, {3, 0x8A, 0x20, 1})); // a set: never answered
    b.send(Get(12));
    EXPECT_EQ(Image(kModule, {3, 12, 0, 12}), b.receive(5000));
    EXPECT_TRUE(a.receive(500).empty());
}

TEST_F(Served, StreamFramesGoOnlyToSubscribersAndHeartbeatsAreStillAnswered) {
    RawClient subscriber(served.port), other(served.port);
    const Bytes subscribe = Image(kModule, {93, 0x81, 0x20, 0, 0, 0, 1});
    subscriber.send(subscribe);
    other.send(Get(10));
    EXPECT_EQ(Image(kModule, {3, 10, 0, 10}), other.receive());
    ASSERT_TRUE(served.module.awaitCount(subscribe, 1));
    const std::vector<Bytes> samples = {
        {5, 1, 0x41, 0, 0, 0, 7}, {5, 1, 0x41, 0, 0, 0, 8}, {5, 2, 0x42, 0, 0, 0, 9}};
    Bytes expected;
    for (const Bytes& s : samples) {
        served.module.sendPacket(kModule, s);
        Bytes image = Image(kModule, s);
        expected.insert(expected.end(), image.begin(), image.end());
    }
    served.module.sendPacket(kModule, {0, 1}); // a heartbeat flushes the batch
    EXPECT_EQ(expected, subscriber.receive());
    EXPECT_TRUE(other.receive(500).empty());
    EXPECT_TRUE(served.module.awaitCount(Image(kModule, {0, 3}), 1));
}

TEST_F(Served, ForceRouteFromAClientNeverReachesTheModule) {
    RawClient a(served.port);
    a.send(Image(cmdFORCEROUTE, {1}));
    a.send(Get(10));
    EXPECT_EQ(Image(kModule, {3, 10, 0, 10}), a.receive());
    EXPECT_EQ(0u, countTo(Image(cmdFORCEROUTE, {1})));
    EXPECT_TRUE(a.receive(200).empty());
}

Bytes Chunk(uint8_t sequence, bool more, uint8_t size) {
    Bytes data = {3, 0x80 | 40, 0x20};
    while (data.size() < size_t(size - 1))
        data.push_back(uint8_t(data.size()));
    data.push_back(uint8_t((more ? 0x80 : 0) | sequence));
    return Image(kModule, data);
}

TEST_F(Served, ASetBytesRunReachesTheModuleOnlyWholeAndInOneBurst) {
    RawClient a(served.port), b(served.port);
    const std::vector<Bytes> run = {Chunk(0, true, 28), Chunk(1, true, 28), Chunk(2, false, 10)};
    a.send(run[0]);
    a.send(run[1]);
    // Another client's request passes while the run is being collected.
    b.send(Get(11));
    EXPECT_EQ(Image(kModule, {3, 11, 0, 11}), b.receive());
    EXPECT_EQ(0u, countTo(run[0]) + countTo(run[1]));
    a.send(run[2]);
    ASSERT_TRUE(served.module.awaitCount(run[2], 1));
    std::vector<Bytes> got = served.module.received();
    auto first = std::find(got.begin(), got.end(), run[0]);
    ASSERT_LE(3, std::distance(first, got.end()));
    EXPECT_EQ(run, std::vector<Bytes>(first, first + 3));
}

TEST_F(Served, AnOutOfSequencePacketIsDroppedAndItsPoolAgesOut) {
    RawClient a(served.port), b(served.port);
    const Bytes start = Chunk(0, true, 28);
    a.send(start);
    a.send(Chunk(2, false, 10));
    // Every UEI request ages the pools; 2000 of them outlive the pool.
    for (int i = 0; i < 2000; i++) {
        b.send(Get(10));
        ASSERT_FALSE(b.receive().empty()) << "request " << i;
    }
    const Bytes late = Chunk(1, false, 10);
    a.send(late);
    ASSERT_TRUE(served.module.awaitCount(late, 1));
    EXPECT_EQ(0u, countTo(start)) << "the expired pool was still sent";
    EXPECT_EQ(0u, countTo(Chunk(2, false, 10)));
}

TEST_F(Served, FlushForgetsWaitingClientsAndLateRepliesAreDropped) {
    // A server of our own on a slow module, so the test can flush it.
    testsupport::ScriptedModule slow(testsupport::ScriptedModule::Transport::Tcp, kModule);
    slow.setValue(3, 10, 0, {10});
    slow.setReplyDelay(500);
    aLinkRef link = aLink_CreateTCPIP(slow.serial(), htonl(INADDR_LOOPBACK), slow.port());
    ASSERT_NE(0u, link);
    aServerRef server = aServer_Create(link, 0, true);
    ASSERT_NE(nullptr, server);
    ASSERT_EQ(aErrNone, aServer_Start(server));
    uint16_t port = 0;
    ASSERT_EQ(aErrNone, aServer_GetPort(server, &port));
    {
        RawClient a(port);
        a.send(Get(10));
        ASSERT_TRUE(slow.awaitCount(Get(10), 1));
        EXPECT_EQ(aErrNone, aServer_FlushFIFO(server));
        EXPECT_TRUE(a.receive(1500).empty());
        a.send(Get(10));
        EXPECT_EQ(Image(kModule, {3, 10, 0, 10}), a.receive());
    }
    EXPECT_EQ(aErrNone, aServer_Destroy(&server));
    EXPECT_EQ(nullptr, server);
    aLink_Destroy(&link);
}

TEST(ServerCreate, RefusesUnknownLinksAndLinksOfOtherTypes) {
    EXPECT_EQ(nullptr, aServer_Create(999999, 0, true));
    EXPECT_EQ(aErrParam, aServer_Start(nullptr));
    aServerRef none = nullptr;
    EXPECT_EQ(aErrParam, aServer_Destroy(&none));
    uint16_t port = 0;
    uint32_t iface = 0;
    EXPECT_EQ(0u, aLink_CreateServer(999999, &port, &iface, true));
}

TEST_F(Served, AModuleAlreadyServedIsNotOpenedDirectlyAgain) {
    EXPECT_EQ(0u, aLink_CreateTCPIP(served.module.serial(), htonl(INADDR_LOOPBACK),
                                    served.module.port()));
}

} // namespace
