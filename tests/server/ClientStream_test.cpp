// The client stream against a bare ROUTER standing in for the server's frontend
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ServerSupport.h"
#include "aStreamClient.h"
#include "aTime.h"

using namespace serversupport;

namespace {

class ClientStream : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        router = zsock_new(ZMQ_ROUTER);
        port = zsock_bind(router, "tcp://127.0.0.1:*");
        ASSERT_GT(port, 0);
        ASSERT_EQ(aErrNone, aStream_CreateClient(htonl(INADDR_LOOPBACK), uint16_t(port), &stream));
    }
    void TearDown() override {
        if (stream) aStream_Destroy(&stream);
        zframe_destroy(&identity);
        zsock_destroy(&router);
    }
    // The next frame the client sent, remembering who sent it.
    Bytes fromClient(int timeoutMs = 3000) {
        zsock_set_rcvtimeo(router, timeoutMs);
        zmsg_t* m = zmsg_recv(router);
        if (!m) return {};
        zframe_destroy(&identity);
        identity = zmsg_pop(m);
        zframe_t* f = zmsg_pop(m);
        Bytes b(zframe_data(f), zframe_data(f) + zframe_size(f));
        zframe_destroy(&f);
        zmsg_destroy(&m);
        return b;
    }
    void toClient(const Bytes& bytes) {
        zframe_t* id = zframe_dup(identity);
        zframe_t* f = zframe_new(bytes.data(), bytes.size());
        zframe_send(&id, router, ZFRAME_MORE);
        zframe_send(&f, router, 0);
    }
    zsock_t* router = nullptr;
    int port = 0;
    zframe_t* identity = nullptr;
    aStreamRef stream = nullptr;
};

TEST_F(ClientStream, AWriteIsOneFrameAndASingleByteIsRefused) {
    const Bytes image = Image(2, {23, 1, 2, 3});
    EXPECT_EQ(aErrNone, aStream_Write(stream, image.data(), image.size()));
    EXPECT_EQ(image, fromClient());
    EXPECT_TRUE(fromClient(300).empty()) << "one frame only";
    const uint8_t one = 7;
    EXPECT_EQ(aErrUnimplemented, aStream_Write(stream, &one, 1));
}

TEST_F(ClientStream, AGetWithNothingToReadGivesUpAfterAboutASecond) {
    uint8_t byte = 0;
    auto start = Clock::now();
    EXPECT_EQ(aErrNotReady, aStream_Read(stream, &byte, 1));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(800));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(ClientStream, AFrameOfThreePacketsBecomesThreeQueuedPackets) {
    const Bytes hello = Image(2, {23, 9});
    ASSERT_EQ(aErrNone, aStream_Write(stream, hello.data(), hello.size()));
    ASSERT_EQ(hello, fromClient());
    aLinkRef link = aLink_Create(stream);
    ASSERT_NE(0u, link);
    stream = nullptr; // the link's now
    const std::vector<Bytes> packets = {Image(2, {3, 1, 0, 5}), Image(4, {}), Image(6, {23, 7})};
    Bytes frame;
    for (const Bytes& p : packets)
        frame.insert(frame.end(), p.begin(), p.end());
    toClient(frame);
    for (const Bytes& expected : packets) {
        aPacket* p = aLink_AwaitPacket(link, 3000);
        ASSERT_NE(nullptr, p);
        Bytes got = Image(p->address, Bytes(p->data, p->data + p->dataSize));
        aPacket_Destroy(&p);
        EXPECT_EQ(expected, got);
    }
    aLink_Destroy(&link);
}

// A caller's wait on a client link is bounded by its own time, though the stream's get
// may wait a second for a frame: the link reads only once a frame is there.
TEST_F(ClientStream, AWaitOnAClientLinkEndsInItsOwnTime) {
    aLinkRef link = aLink_Create(stream);
    ASSERT_NE(0u, link);
    stream = nullptr; // the link's now
    // A long wait first, and then short ones in a row, as a caller exchanging would.
    for (uint32_t ms : {2500u, 100u, 100u, 100u}) {
        SCOPED_TRACE(ms);
        auto start = Clock::now();
        EXPECT_EQ(nullptr, aLink_AwaitFirst(
                               link, [](const aPacket*, void*) { return true; }, nullptr, ms));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(ms + 600));
    }
    auto start = Clock::now();
    EXPECT_EQ(aErrNone, aLink_Stop(link));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(700));
    aLink_Destroy(&link);
}

// The writer and the reading side share the socket from two threads. A write can take
// the socket's signal of a frame that has come in while the reading side sleeps on it;
// the reading side must still see the frame at once, not at the end of its sleep.
TEST_F(ClientStream, FramesComingInWhileTheWriterSendsAreSeenAtOnce) {
    const Bytes hello = Image(2, {23, 9});
    ASSERT_EQ(aErrNone, aStream_Write(stream, hello.data(), hello.size()));
    ASSERT_EQ(hello, fromClient());
    constexpr int kFrames = 1000;
    std::atomic<bool> writing{true};
    // A request a millisecond: a writer much busier than that makes the library signal the
    // socket again soon, which would hide a lost signal.
    std::thread writer([&] {
        const Bytes request = Image(2, {23, 1});
        while (writing) {
            if (aStream_Write(stream, request.data(), request.size()) != aErrNone) return;
            zclock_sleep(1);
        }
    });
    // The server side answers from its own thread, while the writer keeps the socket busy.
    std::thread answerer([&] {
        zsock_set_rcvtimeo(router, 0);
        for (int i = 0; i < kFrames; i++) {
            toClient(Image(4, {uint8_t(i)}));
            // Draining what the writer sends keeps its queue from filling.
            for (zmsg_t* m = zmsg_recv(router); m; m = zmsg_recv(router))
                zmsg_destroy(&m);
            zclock_sleep(1);
        }
    });
    auto slowest = Clock::duration::zero();
    for (int i = 0; i < kFrames; i++) {
        auto start = Clock::now();
        aErr waited = aStream_Await(stream, 5000, nullptr);
        slowest = std::max(slowest, Clock::now() - start);
        uint8_t got[3] = {};
        aErr read = waited == aErrNone ? aStream_Read(stream, got, sizeof got) : waited;
        EXPECT_EQ(aErrNone, read) << i;
        if (read != aErrNone) break; // the threads are still joined
        EXPECT_EQ(Image(4, {uint8_t(i)}), Bytes(got, got + sizeof got));
    }
    writing = false;
    answerer.join();
    writer.join();
    // A lost signal is noticed only when the reading side's sleep ends, a second at most.
    EXPECT_LT(slowest, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
}

TEST(ClientStreamCreate, RefusesANullResult) {
    EXPECT_EQ(aErrParam, aStream_CreateClient(htonl(INADDR_LOOPBACK), 1, nullptr));
}

} // namespace
