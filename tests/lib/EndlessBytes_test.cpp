// A module that never stops sending while a caller waits for its reply: bytes that never
// make a packet, or valid packets nobody asked for, at full speed. The caller that reads
// the stream itself must still leave at its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "aLink.h"

namespace {

// Endless bytes for the thread that waits for a reply; nothing for the link's own reader
// thread, which so stands aside and lets the caller read.
struct EndlessLine {
    std::vector<uint8_t> pattern;
    std::atomic<std::thread::id> caller{};
    size_t at = 0;

    static aErr get(uint8_t* byte, void* ref) {
        auto* l = static_cast<EndlessLine*>(ref);
        if (std::this_thread::get_id() != l->caller.load()) return aErrNotReady;
        *byte = l->pattern[l->at++ % l->pattern.size()];
        return aErrNone;
    }
    static aErr put(uint8_t, void*) { return aErrNone; }
    static aErr write(const uint8_t*, size_t, void*) { return aErrNone; }
};

bool nothingMatches(const aPacket*, void*) {
    return false;
}

} // namespace

TEST(EndlessBytes, ACallerLeavesAtItsDeadline) {
    struct Case {
        const char* name;
        std::vector<uint8_t> pattern;
    } cases[] = {
        // An odd address: out of step, a handshake begins, and again, and again.
        {"bytes that never make a packet", {0x03}},
        {"a flood of valid packets", {0x02, 0x03, 0x7A, 0x01, 0x20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessLine line;
        line.pattern = c.pattern;
        const aStreamProcs procs = {EndlessLine::get, EndlessLine::put, EndlessLine::write,
                                    nullptr,          nullptr,          nullptr,
                                    nullptr};
        aStreamRef stream = nullptr;
        ASSERT_EQ(aErrNone, aStream_CreateWithProcs(&procs, &line, &stream));
        aLinkRef id = aLink_Open(aLINK_TYPE_STREAM, 0, 0, 0, stream, false, false);
        ASSERT_NE(0u, id);
        auto waited = std::async(std::launch::async, [&] {
            line.caller = std::this_thread::get_id();
            return aLink_AwaitFirst(id, nothingMatches, nullptr, 100);
        });
        // Generous: the wait asked for 100 ms.
        bool ended = waited.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(ended);
        aLink_Close(id); // ends a caller still reading, so the test itself does not hang
        aPacket* p = waited.get();
        EXPECT_EQ(nullptr, p);
        aPacket_Destroy(&p);
    }
}
