// Packet log ring and the logger thread that writes its records to a file
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "aHandles.h"
#include "aLogger.h"
#include "aPacketDebug.h"
#include "aTime.h"

namespace {

using Log = aPacketLogPtr;

// Builds n bytes that count up from first; the uint8_t cast wraps each value modulo 256.
std::vector<uint8_t> record(size_t n, uint8_t first) {
    std::vector<uint8_t> r(n);
    for (size_t i = 0; i < n; i++)
        r[i] = uint8_t(first + i);
    return r;
}

} // namespace

// In a 16-byte ring two 10-byte records cannot both fit, so putting b drops a, and b is the only
// record left.
TEST(aPacketLog, DropsTheOldestToMakeRoom) {
    Log log(aPacketLog_Create(16));
    auto a = record(10, 1), b = record(10, 100);
    ASSERT_EQ(aPacketLog_Put(log.get(), aPACKETLOG_OUT, a.size(), a.data()), aErrNone);
    ASSERT_EQ(aPacketLog_Put(log.get(), aPACKETLOG_IN, b.size(), b.data()), aErrNone);
    uint8_t dir = 0, buf[32];
    size_t len = sizeof buf;
    ASSERT_EQ(aPacketLog_Get(log.get(), &dir, &len, buf), aErrNone);
    EXPECT_EQ(dir, aPACKETLOG_IN);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), b);
    len = sizeof buf;
    EXPECT_EQ(aPacketLog_Get(log.get(), &dir, &len, buf), aErrNotFound);
}

// A record needs more room than its data bytes: in a 16-byte ring, 13 data bytes is the most that
// fits, and 14 are refused with aErrOverrun.
TEST(aPacketLog, RefusesRecordsThatCannotFit) {
    Log log(aPacketLog_Create(16));
    auto r = record(14, 0);
    EXPECT_EQ(aPacketLog_Put(log.get(), aPACKETLOG_OUT, 14, r.data()), aErrOverrun);
    EXPECT_EQ(aPacketLog_Put(log.get(), aPACKETLOG_OUT, 13, r.data()), aErrNone);
}

// len is both input and output. It carries the buffer size in, and after an overrun it holds the
// size needed, 6. The record stays in the ring, so the retry with a larger buffer returns it.
TEST(aPacketLog, ATooSmallBufferLeavesTheRecord) {
    Log log(aPacketLog_Create(64));
    auto r = record(6, 0x20);
    ASSERT_EQ(aPacketLog_Put(log.get(), aPACKETLOG_OUT, 6, r.data()), aErrNone);
    uint8_t dir = 0, buf[8];
    size_t len = 4;
    EXPECT_EQ(aPacketLog_Get(log.get(), &dir, &len, buf), aErrOverrun);
    EXPECT_EQ(len, 6u);
    len = sizeof buf;
    ASSERT_EQ(aPacketLog_Get(log.get(), &dir, &len, buf), aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), r);
}

// A 23-byte ring filled with records of 1 to 5 bytes makes records cross the end of the buffer at
// varying offsets.
TEST(aPacketLog, ReturnsOldestFirstAcrossTheWrap) {
    Log log(aPacketLog_Create(23));
    std::vector<std::vector<uint8_t>> kept;
    for (uint8_t i = 0; i < 40; i++) {
        auto r = record(1 + i % 5, uint8_t(i * 10));
        ASSERT_EQ(aPacketLog_Put(log.get(), uint8_t(1 + i % 3), r.size(), r.data()), aErrNone);
        kept.push_back(r);
        if (i % 4 != 3) continue;
        // Every fourth put, take the oldest and check it is the oldest still held.
        uint8_t dir, buf[8];
        size_t len = sizeof buf;
        ASSERT_EQ(aPacketLog_Get(log.get(), &dir, &len, buf), aErrNone);
        std::vector<uint8_t> got(buf, buf + len);
        auto it = std::find(kept.begin(), kept.end(), got);
        ASSERT_NE(it, kept.end()) << "record " << int(i);
        // Records older than the one returned were dropped to make room, so they are erased from
        // the expected list along with it.
        kept.erase(kept.begin(), it + 1); // older ones were dropped by the ring
    }
}

namespace {

// Feeds the logger from a packet log the test fills, as the link does.
struct Feed {
    // Guards the log, which both the test thread and the logger thread use.
    std::mutex lock;
    std::condition_variable drained;
    aPacketLog* log = nullptr;
    // The procedure receives only a file and a number, so it reaches the feed through this static
    // pointer.
    static Feed* current;
    // The test relies on the logger calling this procedure again and again. Each call takes one
    // record under the lock and writes it as a line. When the log is empty, it wakes the waiting
    // test and sleeps 1 ms instead of spinning.
    static void procedure(aFileRef file, uint32_t) {
        uint8_t dir, buf[64];
        size_t len = sizeof buf;
        aErr err;
        {
            std::lock_guard<std::mutex> g(current->lock);
            err = aPacketLog_Get(current->log, &dir, &len, buf);
        }
        if (err == aErrNone) {
            aPacketLog_WriteLine(file, dir, len, buf);
            return;
        }
        // The waiter's predicate rereads head and tail under the lock, so notifying without
        // holding the lock loses nothing.
        current->drained.notify_all();
        aTime_MSSleep(1);
    }
};
Feed* Feed::current = nullptr;

} // namespace

TEST(aLogger, WritesOneLinePerRecord) {
    testsupport::TempDir dir;
    std::string path = dir.file("packets.log");
    Log log(aPacketLog_Create(1024));
    Feed feed;
    feed.log = log.get();
    Feed::current = &feed;

    aLoggerRef logger = aLogger_Create(7, Feed::procedure, path.c_str());
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(aLogger_Disable(logger), aErrNone); // not running yet
    {
        std::lock_guard<std::mutex> g(feed.lock);
        const uint8_t magic[2] = {0xAD, 0x00};
        const uint8_t reply[5] = {0x04, 0x03, 0x03, 0x0A, 0xFF};
        aPacketLog_Put(log.get(), aPACKETLOG_OUT, 2, magic);
        aPacketLog_Put(log.get(), aPACKETLOG_IN, 5, reply);
        // The length 6 includes the terminating NUL of "START", and that NUL is written to the
        // file as well.
        aPacketLog_Put(log.get(), aPACKETLOG_TEXT, 6, reinterpret_cast<const uint8_t*>("START"));
    }
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    // Enabling a logger that is already running also answers aErrNone.
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);
    {
        std::unique_lock<std::mutex> g(feed.lock);
        // The predicate counts the log as drained when head equals tail. The 20-second bound makes
        // a stuck logger fail the test instead of hanging it.
        ASSERT_TRUE(feed.drained.wait_for(g, std::chrono::seconds(20),
                                          [&] { return log->head == log->tail; }));
    }
    ASSERT_EQ(aLogger_Disable(logger), aErrNone);
    ASSERT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    // Each line gives the length, then > for out and < otherwise, then each byte in hex without
    // leading zeros followed by a space, and ends with CRLF. The text record is written raw. The
    // NUL is appended as a char because a literal would end the string there.
    EXPECT_EQ(testsupport::ReadFile(path), std::string("2 > 0xAD 0x0 \r\n"
                                                       "5 < 0x4 0x3 0x3 0xA 0xFF \r\n"
                                                       "6 < START") +
                                               '\0' + "\r\n");
    // Create fails when the log file cannot be opened inside a directory that does not exist.
    EXPECT_EQ(aLogger_Create(1, Feed::procedure, dir.file("no/such/dir").c_str()), nullptr);
}
