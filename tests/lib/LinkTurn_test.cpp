// Turns at a served link's module between the link server's worker and the process's own
// callers, on a link record without a stream or threads: the worker runs on a thread of the
// test, the local calls on the test's own
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "aLinkManagerInternal.h"
#include "aLinkTurn.h"

namespace {

using Clock = std::chrono::steady_clock;

// A UEI get the module answers.
const uint8_t kGet[] = {3, 0x4A, 0x20};

class LinkTurn : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(aErrNone, aLinkRecord_Init(&link, 1, nullptr));
        aLinkTurn_Serve(&link, true);
        request = aPacket_CreateWithData(4, sizeof kGet, kGet);
        reply = aPacket_CreateWithData(4, 4, std::array<uint8_t, 4>{3, 0x0A, 0, 7}.data());
        ASSERT_TRUE(request && reply);
    }
    void TearDown() override {
        aLinkTurn_Serve(&link, false);
        aPacket_Destroy(&request);
        aPacket_Destroy(&reply);
        aLinkRecord_Release(&link, false);
    }
    // Waits, within a bound, for the worker thread to reach a state the test can see.
    template <typename Seen> static bool await(Seen seen) {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!seen()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    aLinkRecord link;
    aPacket* request = nullptr;
    aPacket* reply = nullptr;
};

// The worker begins to wait while a local call is under way and owed nothing, so it asks
// local waits to step aside. The call then sends a request: the wait for its reply must not
// be asked to step aside, or it gives up at once and the worker drains its reply.
TEST_F(LinkTurn, ALocalRequestIsNeverAskedToStepAsideForItsOwnReply) {
    auto call = std::make_unique<aLinkLocalCall>(&link, 1000);
    ASSERT_TRUE(call->ok());
    auto worker = std::async(std::launch::async, [this] {
        aErr turn = aLinkTurn_BeginServer(&link, 5000);
        if (turn == aErrNone) aLinkTurn_EndServer(&link);
        return turn;
    });
    ASSERT_TRUE(await([this] { return link.yieldLocal.load(); })) << "the worker never waited";
    call->requesting(request);
    EXPECT_FALSE(link.yieldLocal) << "the wait for the reply would step aside";
    // The worker's turn comes once the reply is taken, well within the lease.
    call.reset();
    {
        aLinkLocalCall wait(&link, 1000);
        ASSERT_TRUE(wait.ok());
        EXPECT_FALSE(wait.steppedAside());
        wait.answered(reply);
    }
    EXPECT_EQ(aErrNone, worker.get());
}

// After a turn of the worker's, a local call that waits for the gate goes before the
// worker's next turn, however soon the worker asks again.
TEST_F(LinkTurn, ALocalCallWaitingGoesBeforeTheWorkersNextTurn) {
    ASSERT_EQ(aErrNone, aLinkTurn_BeginServer(&link, 1000));
    std::atomic<bool> entered{false};
    auto local = std::async(std::launch::async, [&] {
        aLinkLocalCall call(&link, 5000);
        entered = call.ok();
        return call.ok();
    });
    ASSERT_TRUE(await([this] {
        std::lock_guard<std::mutex> lock(link.gateLock);
        return link.localWaiting > 0;
    })) << "the local call never waited";
    // The worker's turn ends and it asks at once for the next one, in slices as it does.
    aLinkTurn_EndServer(&link);
    aErr next = aErrTimeout;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (next == aErrTimeout && Clock::now() < deadline)
        next = aLinkTurn_BeginServer(&link, 100);
    EXPECT_EQ(aErrNone, next);
    EXPECT_TRUE(entered) << "the worker took its next turn before the waiting local call";
    if (next == aErrNone) aLinkTurn_EndServer(&link);
    EXPECT_TRUE(local.get());
}

} // namespace
