// The link server against a scripted module on TCP, with raw ZeroMQ clients: routing of
// replies, stream frames, force route, set-bytes runs, flushing and clean-up
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "Misuse.h"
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

Bytes Chunk(uint8_t sequence, bool more, uint8_t size);

// Packets the module never answers, each sent by one client before another asks: the
// other client still gets its own reply and the sender gets nothing.
TEST_F(Served, AnUnansweredPacketNeverShiftsRepliesToAnotherClient) {
    const std::vector<Bytes> unanswered = {
        Chunk(3, true, 28),                 // continuation of a run the server never saw
        Chunk(1, false, 28),                // a full chunk out of any run
        Image(kModule, {3, 0x8A, 0x20, 1}), // a set
        Image(cmdFORCEROUTE, {1, 2}),       // a long force route
    };
    RawClient a(served.port), b(served.port);
    uint8_t option = 10;
    for (const Bytes& packet : unanswered) {
        a.send(packet);
        for (int round = 0; round < 2; round++, option = uint8_t(10 + (option - 9) % 4)) {
            b.send(Get(option));
            EXPECT_EQ(Image(kModule, {3, option, 0, option}), b.receive(5000))
                << "after packet " << &packet - unanswered.data() << ", round " << round;
        }
        EXPECT_TRUE(a.receive(100).empty());
    }
    EXPECT_EQ(0u, countTo(Image(cmdFORCEROUTE, {1, 2})));
}

// A reply that comes too late, or a packet from the module that answers something else,
// is never taken for the reply to the request now waiting.
TEST_F(Served, OnlyTheMatchingReplyAnswersARequest) {
    RawClient a(served.port), b(served.port);
    a.send(Image(kModule, {3, 0x8A, 0x20, 1})); // never answered: the server gives up
    ASSERT_TRUE(served.module.awaitCount(Image(kModule, {3, 0x8A, 0x20, 1}), 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    served.module.sendPacket(kModule, {3, 10, 0, 99}); // the late answer to it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    served.module.setReplyDelay(300);
    b.send(Get(11));
    ASSERT_TRUE(served.module.awaitCount(Get(11), 1));
    served.module.sendPacket(kModule, {7, 1, 0, 5}); // another command's packet meanwhile
    EXPECT_EQ(Image(kModule, {3, 11, 0, 11}), b.receive(5000));
    EXPECT_TRUE(a.receive(100).empty());
    EXPECT_TRUE(b.receive(100).empty());
}

TEST_F(Served, AOneByteReplyReachesItsClient) {
    RawClient a(served.port);
    const Bytes request = Image(kModule, {9});
    a.send(request); // the scripted module does not answer it: the test does
    ASSERT_TRUE(served.module.awaitCount(request, 1));
    served.module.sendPacket(kModule, {9});
    EXPECT_EQ(Image(kModule, {9}), a.receive());
}

TEST_F(Served, StreamFramesGoOnlyToSubscribersAndHeartbeatsAreStillAnswered) {
    RawClient subscriber(served.port), other(served.port);
    const Bytes subscribe = Image(kModule, {93, 0x81, 0x20, 0, 0, 0, 1});
    subscriber.send(subscribe);
    other.send(Get(10));
    // The module never answers the subscription, which may be served first: a full reply
    // wait and a margin.
    EXPECT_EQ(Image(kModule, {3, 10, 0, 10}), other.receive(5000));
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

TEST_F(Served, ARunLongerThanTheSequenceNumbersReachesTheModule) {
    RawClient a(served.port);
    std::vector<Bytes> run;
    for (int i = 0; i < 131; i++)
        run.push_back(Chunk(uint8_t(i & 0x7F), true, 28));
    run.push_back(Chunk(131 & 0x7F, false, 10));
    for (const Bytes& chunk : run)
        a.send(chunk);
    ASSERT_TRUE(served.module.awaitCount(run.back(), 1));
    EXPECT_EQ(2u, countTo(run[0])) << "chunk 0 and chunk 128 carry the same image";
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

// Counts the clients the server has seen leave.
std::atomic<int> gLeft{0};
void CountLeaving(bool joined, const char*, void*) {
    if (!joined) gLeft++;
}

// What a client held is released when its connection ends, not when a send to it fails: a
// stranger that later connects under the same identity neither completes the half-sent run
// nor receives the stream the one before subscribed to.
TEST_F(Served, AClientThatLeftLeavesNoSubscriptionOrRunBehind) {
    gLeft = 0;
    aServer_SetClientObserver(CountLeaving, nullptr);
    const Bytes subscribe = Image(kModule, {93, 0x81, 0x20, 0, 0, 0, 1});
    const Bytes start = Chunk(0, true, 28);
    // The scripted module answers none of these requests; the test answers each once the
    // module has it, or the server would wait out its reply time for every one, one client
    // after the other, and a loaded host would run past the waits below.
    auto answerOnceSeen = [&](const Bytes& request, size_t count) {
        if (!served.module.awaitCount(request, count)) return false;
        served.module.sendPacket(kModule, Bytes(request.begin() + 2, request.end()));
        return true;
    };
    RawClient watcher(served.port);
    watcher.send(subscribe);
    ASSERT_TRUE(answerOnceSeen(subscribe, 1));
    {
        RawClient gone(served.port, "same");
        gone.send(subscribe);
        gone.send(start);
        // A packet past the run reaching the module shows the server took the run's start.
        gone.send(Image(kModule, {9}));
        ASSERT_TRUE(answerOnceSeen(subscribe, 2));
        ASSERT_TRUE(answerOnceSeen(Image(kModule, {9}), 1));
    }
    for (int i = 0; i < 500 && gLeft == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1, gLeft.load());
    RawClient stranger(served.port, "same");
    Bytes answer;
    for (int tries = 0; tries < 5 && answer.empty(); tries++) {
        stranger.send(Get(11));
        answer = stranger.receive(1000);
    }
    ASSERT_EQ(Image(kModule, {3, 11, 0, 11}), answer);
    const Bytes last = Chunk(1, false, 10);
    stranger.send(last);
    ASSERT_TRUE(served.module.awaitCount(last, 1));
    EXPECT_EQ(0u, countTo(start)) << "the run of the client that left was completed";
    served.module.sendPacket(kModule, {5, 1, 0x41, 0, 0, 0, 7});
    served.module.sendPacket(kModule, {0, 1});
    const Bytes batch = Image(kModule, {5, 1, 0x41, 0, 0, 0, 7});
    Bytes seen;
    while (!(seen = watcher.receive()).empty() && seen != batch) {
    }
    EXPECT_EQ(batch, seen);
    for (Bytes got; !(got = stranger.receive(500)).empty();)
        EXPECT_NE(batch, got) << "the stream went to a client that never asked";
    aServer_SetClientObserver(nullptr, nullptr);
}

TEST_F(Served, FlushForgetsWaitingClientsAndLateRepliesAreDropped) {
    // A server of our own on a slow module, so the test can flush it.
    testsupport::ScriptedModule slow(testsupport::ScriptedModule::Transport::Tcp, kModule);
    slow.setValue(3, 10, 0, {10});
    slow.setValue(3, 11, 0, {11});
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
        // Asked right after the flush: the old request's reply must not answer this one.
        RawClient b(port);
        b.send(Get(11));
        EXPECT_EQ(Image(kModule, {3, 11, 0, 11}), b.receive(5000));
        EXPECT_TRUE(a.receive(500).empty());
        a.send(Get(10));
        EXPECT_EQ(Image(kModule, {3, 10, 0, 10}), a.receive());
    }
    EXPECT_EQ(aErrNone, aServer_Destroy(&server));
    EXPECT_EQ(nullptr, server);
    aLink_Destroy(&link);
}

TEST(ServerAbuse, AHugeFrameAndFloodsCostNoOtherClientItsReplyAndTheServerStillStops) {
    REQUIRE_PRIVATE_NETWORK();
    testsupport::ScriptedModule module(testsupport::ScriptedModule::Transport::Tcp, kModule);
    for (uint8_t option = 10; option < 13; option++)
        module.setValue(3, option, 0, {option});
    aLinkRef link = aLink_CreateTCPIP(module.serial(), htonl(INADDR_LOOPBACK), module.port());
    ASSERT_NE(0u, link);
    aServerRef server = aServer_Create(link, 0, true);
    ASSERT_EQ(aErrNone, aServer_Start(server));
    uint16_t port = 0;
    ASSERT_EQ(aErrNone, aServer_GetPort(server, &port));
    {
        RawClient a(port), b(port), flooder(port);
        a.send(Bytes(1 << 20, 0x55));
        for (int i = 0; i < 3000; i++)
            flooder.send(Get(10));
        b.send(Get(11));
        EXPECT_EQ(Image(kModule, {3, 11, 0, 11}), b.receive(10000));
        a.send(Get(12));
        EXPECT_EQ(Image(kModule, {3, 12, 0, 12}), a.receive(10000));
        // Requests the module never answers, each waited for in full: another client's
        // request still has its turn after one of them, not after the flood.
        for (int i = 0; i < 3000; i++)
            flooder.send(Image(kModule, {3, 0x8A, 0x20, 1}));
        ASSERT_TRUE(module.awaitCount(Image(kModule, {3, 0x8A, 0x20, 1}), 1));
        b.send(Get(12));
        EXPECT_EQ(Image(kModule, {3, 12, 0, 12}), b.receive(10000));
        // Told to stop with the flood still queued.
        EXPECT_EQ(aErrNone, aServer_Destroy(&server));
    }
    aLink_Destroy(&link);
}

TEST(ServerCreate, RefusesUnknownLinksAndLinksOfOtherTypes) {
    EXPECT_EQ(nullptr, aServer_Create(999999, 0, true));
    EXPECT_MISUSE(aErrParam, aServer_Start(nullptr));
    aServerRef none = nullptr;
    EXPECT_EQ(aErrParam, aServer_Destroy(&none));
    uint16_t port = 0;
    uint32_t iface = 0;
    EXPECT_EQ(0u, aLink_CreateServer(999999, &port, &iface, true));
}

TEST(ServerCreate, AModuleThatDoesNotAnswerThroughTheServerLeavesItsUsersTheirLink) {
    testsupport::ScriptedModule silent(testsupport::ScriptedModule::Transport::Tcp, kModule);
    silent.answerMagic(false);
    aLinkRef device = aLink_CreateTCPIP(silent.serial(), htonl(INADDR_LOOPBACK), silent.port());
    ASSERT_NE(0u, device);
    aLinkRef other = aLink_CreateTCPIP(silent.serial(), htonl(INADDR_LOOPBACK), silent.port());
    ASSERT_EQ(device, other);
    uint16_t port = 0;
    uint32_t iface = 0;
    EXPECT_EQ(0u, aLink_CreateServer(device, &port, &iface, true));
    EXPECT_EQ(2, aLink_GetUseCount(device)) << "released by the failed query";
    EXPECT_EQ(aErrNone, aLink_Destroy(&device));
    EXPECT_EQ(aErrNone, aLink_Destroy(&other));
}

TEST_F(Served, AModuleAlreadyServedIsNotOpenedDirectlyAgain) {
    EXPECT_EQ(0u, aLink_CreateTCPIP(served.module.serial(), htonl(INADDR_LOOPBACK),
                                    served.module.port()));
}

} // namespace
