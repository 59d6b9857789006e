// Stream framework: push-back, all-or-nothing reads, records, C strings, file streams
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Misuse.h"
#include "MemoryTransport.h"
#include "TestSupport.h"
#include "aHandles.h"
#include "aStream.h"

namespace {

using Stream = aStreamPtr;

// Copies the characters as they are, with no terminating zero.
std::vector<uint8_t> bytesOf(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace

TEST(aStream, AShortReadKeepsItsBytesForTheNextRead) {
    MemoryTransport t;
    // The script is 0x41, then one aErrNotReady answer, then 0x42. A two-byte read gets 0x41 and
    // then meets the pause.
    t.bytes({0x41});
    t.error(aErrNotReady);
    t.bytes({0x42});
    Stream s(t.stream());
    uint8_t buf[2] = {0xEE, 0xEE};
    EXPECT_EQ(aStream_Read(s.get(), buf, 2), aErrNotReady);
    EXPECT_EQ(buf[0], 0xEE); // the caller's buffer is untouched
    // gets counts calls into the transport; an unchanged count proves 0x41 came from the push-back
    // buffer and not from a second fetch.
    int getsBefore = t.gets;
    ASSERT_EQ(aStream_Read(s.get(), buf, 1), aErrNone);
    EXPECT_EQ(buf[0], 0x41);
    EXPECT_EQ(t.gets, getsBefore); // served from the push-back buffer
    ASSERT_EQ(aStream_Read(s.get(), buf, 1), aErrNone);
    EXPECT_EQ(buf[0], 0x42);
}

TEST(aStream, OtherErrorsDropTheBytesAndEndOfInputDeliversAShortRead) {
    MemoryTransport t;
    t.bytes({1, 2});
    // Unlike aErrNotReady, aErrIO discards the 1 and 2 already taken in that read. The counted
    // read then gets 3 and 4, meets the end of input and reports aErrEOF with count 2 and the two
    // bytes delivered.
    t.error(aErrIO);
    t.bytes({3, 4});
    Stream s(t.stream());
    uint8_t buf[3] = {};
    EXPECT_EQ(aStream_Read(s.get(), buf, 3), aErrIO);
    size_t count = 0;
    EXPECT_EQ(aStream_ReadCounted(s.get(), buf, 3, &count), aErrEOF);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[1], 4);
}

TEST(aStream, PushBackGrowsAndKeepsOrder) {
    MemoryTransport t;
    Stream s(t.stream());
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7);
    // Pushed in two parts: the second part goes before what is still waiting.
    ASSERT_EQ(aStream_Unread(s.get(), data.data() + 300, 300), aErrNone);
    // Each unread goes in front of what is already waiting. Pushing 300..599 first and 0..299
    // second therefore reads back in the original order, all 600 bytes without touching the
    // transport.
    ASSERT_EQ(aStream_Unread(s.get(), data.data(), 300), aErrNone);
    std::vector<uint8_t> back(600);
    ASSERT_EQ(aStream_Read(s.get(), back.data(), 600), aErrNone);
    EXPECT_EQ(back, data);
    EXPECT_EQ(t.gets, 0);
}

TEST(aStream, ArgumentsAndMissingProcedures) {
    MemoryTransport t;
    // The stream built with get alone answers aErrMode to both write and WaitReadable, and the
    // stream built with put alone does the same for read.
    Stream readOnly(t.streamWith(MemoryTransport::get, nullptr, nullptr));
    Stream writeOnly(t.streamWith(nullptr, MemoryTransport::put, nullptr));
    uint8_t b = 0;
    EXPECT_EQ(aStream_Write(readOnly.get(), &b, 1), aErrMode);
    EXPECT_EQ(aStream_Read(writeOnly.get(), &b, 1), aErrMode);
    // A null buffer or a null stream counts as misuse and is answered with aErrParam.
    EXPECT_MISUSE(aErrParam, aStream_Read(readOnly.get(), nullptr, 1));
    EXPECT_MISUSE(aErrParam, aStream_Read(nullptr, &b, 1));
    EXPECT_EQ(aStream_WaitReadable(readOnly.get(), 0), aErrMode);
    // A zero-length write succeeds without calling put.
    EXPECT_EQ(aStream_Write(writeOnly.get(), &b, 0), aErrNone);
    EXPECT_EQ(t.puts, 0);

    aStreamRef none = nullptr;
    // Destroying a null reference fails with aErrParam and leaves the reference null.
    EXPECT_EQ(aStream_Destroy(&none), aErrParam);
    EXPECT_EQ(none, nullptr);
}

TEST(aStream, WritesPickPutForOneByteAndWriteForBlocks) {
    MemoryTransport t;
    Stream s(t.stream());
    const uint8_t data[3] = {1, 2, 3};
    // A one-byte write goes through put and a longer block through the transport's block write, as
    // the counters show.
    ASSERT_EQ(aStream_Write(s.get(), data, 1), aErrNone);
    EXPECT_EQ(t.puts, 1);
    EXPECT_EQ(t.writes, 0);
    ASSERT_EQ(aStream_Write(s.get(), data, 3), aErrNone);
    EXPECT_EQ(t.writes, 1);

    MemoryTransport putOnly;
    putOnly.writeResult = aErrIO;
    // With no block write the stream writes the three bytes one put at a time. writeResult makes
    // the first put fail, so the count stays at 1.
    Stream p(putOnly.streamWith(nullptr, MemoryTransport::put, nullptr));
    EXPECT_EQ(aStream_Write(p.get(), data, 3), aErrIO);
    EXPECT_EQ(putOnly.puts, 1); // stops at the first error
}

TEST(aStream, CStringReadStopsAtTheBufferAndLeavesTheRest) {
    MemoryTransport t;
    t.bytes(bytesOf("abcdef"));
    Stream s(t.stream());
    char buf[4];
    // A four-byte buffer holds three characters and the zero. The rest, "def", waits for the next
    // call, which succeeds at the end of input because it read characters; a third call with
    // nothing left gets aErrEOF.
    ASSERT_EQ(aStream_ReadCString(s.get(), buf, sizeof buf), aErrNone);
    EXPECT_STREQ(buf, "abc");
    ASSERT_EQ(aStream_ReadCString(s.get(), buf, sizeof buf), aErrNone); // ends at EOF
    EXPECT_STREQ(buf, "def");
    EXPECT_EQ(aStream_ReadCString(s.get(), buf, sizeof buf), aErrEOF);
}

TEST(aStream, CStringReadIsAllOrNothing) {
    MemoryTransport t;
    t.bytes(bytesOf("hi"));
    t.error(aErrNotReady);
    t.bytes({'!', 0, 'x'});
    Stream s(t.stream());
    char buf[16];
    // The pause after "hi" fails the whole read, and "hi" is kept for the retry. The retry reads
    // "hi!" up to the zero and leaves 'x' unread.
    EXPECT_EQ(aStream_ReadCString(s.get(), buf, sizeof buf), aErrNotReady);
    ASSERT_EQ(aStream_ReadCString(s.get(), buf, sizeof buf), aErrNone);
    EXPECT_STREQ(buf, "hi!");
}

TEST(aStream, MultiByteTerminatorsMatchAcrossBrokenPartialMatches) {
    struct Case {
        const char* input;
        const char* terminator;
        const char* record;
        const char* rest;
    };
    // In "xaaabz" with terminator "aab", the first "aa" is a partial match broken by the third
    // 'a'. Its last two 'a's still start a match, which 'b' completes, so the record is "xa" and
    // "z" remains.
    const Case cases[] = {
        {"one\r\ntwo", "\r\n", "one", "two"},
        {"a\rb\r\nc", "\r\n", "a\rb", "c"}, // a lone CR is data
        {"xaaabz", "aab", "xa", "z"},       // the match overlaps a broken one
        {"\r\r\n", "\r\n", "\r", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        MemoryTransport t;
        t.bytes(bytesOf(c.input));
        Stream s(t.stream());
        char buf[32];
        ASSERT_EQ(aStream_ReadCStringRecord(s.get(), buf, sizeof buf, c.terminator), aErrNone);
        EXPECT_STREQ(buf, c.record);
        std::string rest;
        uint8_t b;
        while (aStream_Read(s.get(), &b, 1) == aErrNone)
            rest += char(b);
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(aStream, RecordWritesAppendTheTerminator) {
    MemoryTransport t;
    Stream s(t.stream());
    // The record write adds the terminator but no zero, while WriteCString sends the string and
    // its zero, as the expected bytes show.
    ASSERT_EQ(aStream_WriteCStringRecord(s.get(), "ok", "\r\n"), aErrNone);
    ASSERT_EQ(aStream_WriteCString(s.get(), "z"), aErrNone);
    const std::vector<uint8_t> expected = {'o', 'k', '\r', '\n', 0, 'z', 0};
    EXPECT_EQ(t.sent, expected);
}

TEST(aStream, FileStreamsRoundTripAndFlush) {
    testsupport::TempDir dir;
    std::string in = dir.file("in.bin"), out = dir.file("out.bin");
    aStreamRef w = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(in.c_str(), &w), aErrNone);
    ASSERT_EQ(aStream_Write(w, reinterpret_cast<const uint8_t*>("hello"), 5), aErrNone);
    ASSERT_EQ(aStream_Destroy(&w), aErrNone);

    Stream r;
    {
        aStreamRef raw = nullptr;
        ASSERT_EQ(aStream_CreateFileInput(in.c_str(), &raw), aErrNone);
        r.reset(raw);
    }
    uint8_t buf[3];
    // Reads "hel"; the counted read then gets "lo" and meets the end of the five-byte file,
    // returning aErrEOF with count 2.
    ASSERT_EQ(aStream_Read(r.get(), buf, 3), aErrNone);
    size_t count = 0;
    EXPECT_EQ(aStream_ReadCounted(r.get(), buf, 3, &count), aErrEOF);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buf[0], 'l');
    EXPECT_EQ(buf[1], 'o');

    // Flushing the whole file into another file, then an empty file into it.
    aStreamRef src = nullptr, dst = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(in.c_str(), &src), aErrNone);
    ASSERT_EQ(aStream_CreateFileOutput(out.c_str(), &dst), aErrNone);
    // Flush copies everything left in src to dst. Once src is used up, a second flush still
    // succeeds and adds nothing.
    EXPECT_EQ(aStream_Flush(src, dst), aErrNone);
    EXPECT_EQ(aStream_Flush(src, dst), aErrNone); // nothing left: succeeds, writes nothing
    aStream_Destroy(&src);
    aStream_Destroy(&dst);
    EXPECT_EQ(testsupport::ReadFile(out), "hello");

    aStreamRef missing = nullptr;
    // A missing input file and a null output path both fail with aErrResource and leave the
    // reference null.
    EXPECT_EQ(aStream_CreateFileInput(dir.file("nope").c_str(), &missing), aErrResource);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(aStream_CreateFileOutput(nullptr, &missing), aErrResource);
    // r is an input stream with no put procedure, so it cannot be the destination of a flush.
    EXPECT_EQ(aStream_Flush(r.get(), r.get()), aErrMode); // an input has no put
}
