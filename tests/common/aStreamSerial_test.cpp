// Serial streams on pseudo-terminals: set-up, restore, polling, framed packets
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "aHandles.h"
#include "aStreamSerial.h"
#include "aCobs.h"
#include "aCrc8.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A pseudo-terminal whose slave stands in for the port; the test plays the device on
// the master.
class Pty {
  public:
    // openpty fills name with the slave's device path; path is set only on success, so an empty
    // path is how a failed pty shows, and the first test checks it before going on.
    Pty() {
        char name[256];
        // Both ends share the slave's attributes, which the stream under test sets.
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
    }
    // When openpty failed both descriptors are still -1, and close on -1 just fails with EBADF, so
    // this stays harmless.
    ~Pty() {
        close(master);
        close(slave);
    }
    // Reads what the program sent until n bytes came or a time-out.
    Bytes readMaster(size_t n) {
        Bytes got;
        // Each wait allows up to ten seconds; a time-out or a failed read ends the loop with what
        // came so far, so a short or missing transfer shows up as a mismatch in the EXPECT rather
        // than a hang.
        while (got.size() < n) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            uint8_t buf[64];
            ssize_t r = read(master, buf, sizeof buf);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    // Both stay -1 until openpty succeeds.
    int master = -1, slave = -1;
    std::string path;
};

using Stream = aStreamPtr;

// Builds the frame a packetized stream is expected to send: the image, then its CRC-8,
// COBS-encoded, then a 0x00 delimiter. The buffer is sized to the COBS worst case plus one and
// then cut to the length cobs_encode returns; the 30-byte image below becomes 31 bytes with its
// CRC before encoding.
Bytes frame(const Bytes& image) {
    Bytes withCrc = image;
    withCrc.push_back(crc8_create(image.data(), image.size()));
    Bytes f(COBS_ENCODED_MAX(withCrc.size()) + 1);
    f.resize(cobs_encode(withCrc.data(), withCrc.size(), f.data()));
    f.push_back(0);
    return f;
}

// Reads through the stream, waiting in between, until n bytes came or a time-out.
Bytes readStream(aStreamRef s, size_t n) {
    Bytes got;
    // At most 2000 rounds of a 50 ms wait, about 100 s in all. aErrNotReady only means no byte yet
    // and keeps the loop going; any other read error, or a wait error other than a time-out, ends
    // it early.
    for (int rounds = 0; got.size() < n && rounds < 2000; rounds++) {
        aErr w = aStream_WaitReadable(s, 50);
        if (w != aErrNone && w != aErrTimeout) break;
        uint8_t b;
        aErr err = aStream_Read(s, &b, 1);
        if (err == aErrNone)
            got.push_back(b);
        else if (err != aErrNotReady)
            break;
    }
    return got;
}

} // namespace

TEST(aStreamSerial, Configures8N1AndRestoresTheAttributes) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON); // a fresh pty is cooked: the change is visible

    aStreamRef s = nullptr;
    // Baud index 6 stands for 115200, as the speed check below and aStreamSerial_BaudIndex(115200)
    // both confirm.
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, false, 0, 0, &s), aErrNone);
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    // These checks pin down a raw 8N1 line: eight data bits, no parity, one stop bit, no RTS/CTS,
    // the receiver on and modem lines ignored, no line editing, echo or signal characters, and no
    // output processing.
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_TRUE((t.c_cflag & (CREAD | CLOCAL)) == (CREAD | CLOCAL));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
    // VMIN and VTIME of 0 make a read on the port return at once even when nothing is waiting,
    // which the non-blocking checks below depend on.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));

    // No byte waiting: answered at once, not blocked.
    uint8_t b;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    EXPECT_EQ(aStream_WaitReadable(s, 0), aErrTimeout);

    // Destroying the stream must put back the attributes taken before it changed them; comparing
    // the four flag words with the first snapshot shows the restore.
    ASSERT_EQ(aStream_Destroy(&s), aErrNone);
    struct termios after;
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST(aStreamSerial, RefusesBadParametersAndMissingPorts) {
    Pty pty;
    testsupport::TempDir dir;
    aStreamRef s = nullptr;
    // A 2 in either of the last two numeric arguments is refused with aErrResource, like a null
    // path below; each failure must leave s null.
    EXPECT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, false, 2, 0, &s), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(pty.path.c_str(), 6, false, 0, 2, &s), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(nullptr, 6, false, 0, 0, &s), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(dir.file("ttyNone").c_str(), 6, false, 0, 0, &s), aErrNotFound);
    // chmod 0 on a file owned by the test still lets root open it, so the permission case runs
    // only for other users.
    if (geteuid() != 0) { // root opens anything
        std::string locked = dir.file("locked");
        testsupport::WriteFile(locked, "");
        chmod(locked.c_str(), 0);
        EXPECT_EQ(aStream_CreateSerial(locked.c_str(), 6, false, 0, 0, &s), aErrPermission);
    }
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStreamSerial_BaudIndex(115200), 6);
    // 1200 is not in the stream's baud table, so it gets -1.
    EXPECT_EQ(aStreamSerial_BaudIndex(1200), -1);
}

TEST(aStreamSerial, RawBytesCrossThePortBothWays) {
    Pty pty;
    aStreamRef raw = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), 2, false, 0, 0, &raw), aErrNone);
    Stream s(raw);
    // The chosen bytes are ones a cooked terminal would alter or act on: NUL, high-bit bytes, CR
    // and NL translation, and 0x03, which is the usual interrupt character while ISIG is set.
    const Bytes out = {0x00, 0x7F, 0x80, 0xFF, '\n', '\r', 0x03};
    ASSERT_EQ(aStream_Write(s.get(), out.data(), out.size()), aErrNone);
    EXPECT_EQ(pty.readMaster(out.size()), out);
    // Bytes written on the master reach the slave, which the stream reads.
    ASSERT_EQ(write(pty.master, out.data(), out.size()), ssize_t(out.size()));
    EXPECT_EQ(readStream(s.get(), out.size()), out);
}

TEST(aStreamSerial, FramedPacketsCrossThePortBothWays) {
    Pty pty;
    aStreamRef framed = nullptr;
    ASSERT_EQ(aStream_CreateSerial_Packetized(pty.path.c_str(), 6, false, 0, 0, &framed), aErrNone);
    Stream s(framed);

    // The second byte, 28, equals the number of bytes that follow. i = 0 gives a 0x00 that COBS
    // has to encode, and 27 * 9 = 243 keeps every value below 256.
    Bytes image = {0x04, 28};
    for (int i = 0; i < 28; i++)
        image.push_back(uint8_t(i * 9)); // zeros included
    ASSERT_EQ(aStream_Write(s.get(), image.data(), image.size()), aErrNone);
    Bytes expectedFrame = frame(image);
    EXPECT_EQ(pty.readMaster(expectedFrame.size()), expectedFrame);

    // The reply ends in 0x00, so a zero sits at the very end of the payload. The stream must
    // decode the frame, check and strip the CRC, and hand back only these five bytes.
    const Bytes reply = {0x04, 0x03, 0x03, 0x08, 0x00};
    Bytes line = frame(reply);
    ASSERT_EQ(write(pty.master, line.data(), line.size()), ssize_t(line.size()));
    EXPECT_EQ(readStream(s.get(), reply.size()), reply);
}
