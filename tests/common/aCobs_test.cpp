// Framing: CRC-8, COBS against published vectors, and the framed packet stream
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MemoryTransport.h"
#include "aHandles.h"
#include "aStreamCobs.h"
#include "aCobs.h"
#include "aCrc8.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes wrap through uint8_t, so range(1, 255) yields 255 bytes with no zero among them.
Bytes range(int from, int to) { // inclusive
    Bytes b;
    for (int i = from; i <= to; i++)
        b.push_back(uint8_t(i));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sizes the buffer for the worst case COBS_ENCODED_MAX allows, then trims it to the length
// cobs_encode reports.
Bytes encode(const Bytes& in) {
    Bytes out(COBS_ENCODED_MAX(in.size()));
    out.resize(cobs_encode(in.data(), in.size(), out.data()));
    return out;
}

// Trimmed to the length cobs_decode reports, which is 0 for a malformed block, as the
// malformed-input test relies on.
Bytes decode(const Bytes& in) {
    Bytes out(in.size() + 1);
    out.resize(cobs_decode(in.data(), in.size(), out.data()));
    return out;
}

// Image + CRC, encoded, delimited: what the line carries for one packet.
Bytes frame(const Bytes& image) {
    // The CRC byte is appended before encoding, so it is encoded too, and the trailing 0 is the
    // only zero the frame puts on the line.
    Bytes withCrc = image;
    withCrc.push_back(crc8_create(image.data(), image.size()));
    Bytes f = encode(withCrc);
    f.push_back(0);
    return f;
}

using Stream = aStreamPtr;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function; a failed
// create is still reported.
Stream cobsOver(MemoryTransport& t) {
    aStreamRef s = nullptr;
    EXPECT_EQ(aStream_CreateCobsEncoding(MemoryTransport::get, MemoryTransport::put,
                                         MemoryTransport::write, nullptr, &t, &s),
              aErrNone);
    return Stream(s);
}

// Reads until the stream has no more line bytes; collects the bytes handed out.
Bytes drain(aStreamRef s, std::vector<aErr>* errors = nullptr) {
    // Makes at most 1000 reads, so a stream that never reaches EOF cannot hang a test.
    // aErrNotReady is skipped rather than recorded, and EOF comes once the MemoryTransport script
    // is used up.
    Bytes got;
    for (int i = 0; i < 1000; i++) {
        uint8_t b;
        aErr err = aStream_Read(s, &b, 1);
        if (err == aErrNone)
            got.push_back(b);
        else if (err == aErrEOF)
            break;
        else if (err != aErrNotReady && errors)
            errors->push_back(err);
    }
    return got;
}

} // namespace

// The one-shot and byte-by-byte forms must agree when the running value starts at 0, and check
// must reject a value that is one off.
TEST(crc8, CheckValueAndIncrementalUse) {
    const std::string digits = "123456789";
    auto data = reinterpret_cast<const uint8_t*>(digits.data());
    EXPECT_EQ(crc8_create(data, 9), 0xA1);
    uint8_t crc = 0;
    for (uint8_t b : digits)
        crc = crc8_update(crc, b);
    EXPECT_EQ(crc, 0xA1);
    EXPECT_TRUE(crc8_check(data, 9, 0xA1));
    EXPECT_FALSE(crc8_check(data, 9, 0xA0));
}

// Each code byte counts itself plus the non-zero bytes up to the next zero, which it stands in
// for: {0x11, 0x22, 0x00, 0x33} becomes 0x03 0x11 0x22, then 0x02 0x33. A code of 0xFF covers 254
// bytes with no zero implied, so 255 non-zero bytes need a second block.
TEST(cobs, PublishedVectors) {
    struct Case {
        Bytes plain, encoded;
    };
    const Case cases[] = {
        {{}, {0x01}},
        {{0x00}, {0x01, 0x01}},
        {{0x00, 0x00}, {0x01, 0x01, 0x01}},
        {{0x00, 0x11, 0x00}, {0x01, 0x02, 0x11, 0x01}},
        {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {{0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
        {{0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
        {range(1, 254), cat({{0xFF}, range(1, 254)})},
        {cat({{0x00}, range(1, 254)}), cat({{0x01, 0xFF}, range(1, 254)})},
        {range(1, 255), cat({{0xFF}, range(1, 254), {0x02, 0xFF}})},
        {cat({range(2, 255), {0x00}}), cat({{0xFF}, range(2, 255), {0x01, 0x01}})},
        {cat({range(3, 255), {0x00, 0x01}}), cat({{0xFE}, range(3, 255), {0x02, 0x01}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain.size());
        EXPECT_EQ(encode(c.plain), c.encoded);
        if (!c.plain.empty()) {
            EXPECT_EQ(decode(c.encoded), c.plain);
        }
        // The in-place encoder needs room for growth, so the buffer is widened to the worst case
        // before it runs.
        Bytes inPlace = c.plain;
        inPlace.resize(COBS_ENCODED_MAX(c.plain.size()));
        inPlace.resize(cobs_encode_inplace(inPlace.data(), c.plain.size()));
        EXPECT_EQ(inPlace, c.encoded);
        Bytes back = c.encoded;
        back.resize(cobs_decode_inplace(back.data(), back.size()));
        EXPECT_EQ(back, c.plain);
    }
}

// Each malformed input decodes to no bytes at all, never to the part before the fault.
TEST(cobs, MalformedBlocksDecodeToNothing) {
    const Bytes cases[] = {
        {0x05, 0x11, 0x22},       // code runs past the end
        {0x02, 0x00},             // a zero inside the block
        {0x00},                   // a zero code
        {0x03, 0x11, 0x22, 0x09}, // second block runs past the end
    };
    for (const auto& c : cases)
        EXPECT_TRUE(decode(c).empty()) << int(c[0]);
}

// Each image (an address byte, a length and that many data bytes) goes out as its own checked
// frame in one transport write, so two images make two writes.
TEST(aStream_CobsEncoding, WritesOneCheckedFramePerPacketImage) {
    MemoryTransport t;
    Stream s = cobsOver(t);
    const Bytes zeroLength = {0x04, 0x00};
    const Bytes full = cat({{0x06, 28}, range(0, 27)});
    Bytes both = cat({zeroLength, full});
    ASSERT_EQ(aStream_Write(s.get(), both.data(), both.size()), aErrNone);
    EXPECT_EQ(t.sent, cat({frame(zeroLength), frame(full)}));
    EXPECT_EQ(t.writes, 2);
}

// The write reports aErrPacket for the junk, yet the good image after it is still framed and sent,
// and nothing of the junk reaches the line.
TEST(aStream_CobsEncoding, RecoversFromBytesThatAreNoPacketImage) {
    MemoryTransport t;
    Stream s = cobsOver(t);
    // A zero address, then a length above 28 with its would-be data, then a good image.
    const Bytes junk = {0x00, 0x04, 0x1D};
    const Bytes good = {0x08, 0x01, 0x55};
    Bytes all = cat({junk, good});
    EXPECT_EQ(aStream_Write(s.get(), all.data(), all.size()), aErrPacket);
    EXPECT_EQ(t.sent, frame(good));
}

// Empty frames from the stray delimiters yield nothing and no error. The corrupted frame yields
// exactly one aErrPacket, and the frames around it arrive intact and in order.
TEST(aStream_CobsEncoding, ReceivesCheckedFramesOnly) {
    const Bytes full = cat({{0x06, 28}, range(1, 28)});
    const Bytes small = {0x04, 0x00};
    Bytes bad = frame({0x08, 0x01, 0x55});
    bad[bad.size() - 2] ^= 0x01; // corrupt the CRC (or the byte before it)

    MemoryTransport t;
    t.bytes(cat({{0x00}, frame(full), {0x00, 0x00}, bad, frame(small)}));
    Stream s = cobsOver(t);
    std::vector<aErr> errors;
    EXPECT_EQ(drain(s.get(), &errors), cat({full, small}));
    EXPECT_EQ(errors, std::vector<aErr>{aErrPacket});
}

// There is one aErrPacket for the overlong run; then the decoder picks up again at the delimiter
// and delivers the next frame.
TEST(aStream_CobsEncoding, DropsOverlongFramesAndSurvives) {
    MemoryTransport t;
    t.bytes(Bytes(100, 0x7E)); // far more than a frame can hold before its delimiter
    t.bytes({0x00});
    t.bytes(frame({0x0A, 0x01, 0x33}));
    Stream s = cobsOver(t);
    std::vector<aErr> errors;
    EXPECT_EQ(drain(s.get(), &errors), (Bytes{0x0A, 0x01, 0x33}));
    EXPECT_EQ(errors, std::vector<aErr>{aErrPacket});
}

// The bytes one stream sent are replayed as another's input, so the encoder and decoder must agree
// on framing and CRC.
TEST(aStream_CobsEncoding, RoundTripOfAFullImage) {
    MemoryTransport line;
    Stream tx = cobsOver(line);
    const Bytes image = cat({{0x02, 28}, range(0xE0, 0xFB)});
    ASSERT_EQ(aStream_Write(tx.get(), image.data(), image.size()), aErrNone);
    MemoryTransport rxLine;
    rxLine.bytes(line.sent);
    Stream rx = cobsOver(rxLine);
    EXPECT_EQ(drain(rx.get()), image);
}
