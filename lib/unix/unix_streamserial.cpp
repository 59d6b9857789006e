// unix_streamserial - serial-port streams over POSIX terminals
#include "aTransport.h"
#include "aMisuse.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "aDescriptorWrite.h"
#include "aFile.h"
#include "aTime.h"

namespace {

constexpr uint16_t kSerialMarker = 0x5E71;
// A write may take its bytes' time on the wire (start, eight data bits, stop) and this.
constexpr uint32_t kWriteMarginMs = 250;
constexpr size_t kBitsPerByte = 10;
constexpr uint32_t kDrainPollMs = 2;
// The terminal's names for aSERIAL_BAUDS, position by position.
const speed_t kSpeeds[aSERIAL_BAUD_COUNT] = {B2400,  B4800,  B9600,   B19200,
                                             B38400, B57600, B115200, B230400};

struct SerialRecord {
    uint16_t check; // kSerialMarker while live
    uint32_t baudIndex;
    char path[aFILE_MAX_PATH + 1];
    int fd;                  // open terminal; -1 when closed
    struct termios saved;    // found at open, restored at delete
    struct termios settings; // applied
};

SerialRecord* record(void* ref) {
    SerialRecord* r = static_cast<SerialRecord*>(ref);
    return r && r->check == kSerialMarker && r->fd >= 0 ? r : nullptr;
}

// True when the other end hung up (a vanished adapter, a closed pty master): the port
// polls as hung up, which a read with no byte waiting cannot tell apart from silence.
bool hungUp(int fd, short revents = 0) {
    if (!revents) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) revents = p.revents;
    }
    return revents & (POLLHUP | POLLERR | POLLNVAL);
}

aErr serialGet(uint8_t* byte, void* ref) {
    SerialRecord* r = record(ref);
    if (!r) return aErrParam;
    ssize_t n = read(r->fd, byte, 1);
    if (n == 1) return aErrNone;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return hungUp(r->fd) ? aErrEOF : aErrIO;
    return n == 0 && hungUp(r->fd) ? aErrEOF : aErrNotReady;
}

// How long a write of length bytes may take on the wire, plus room for the system.
std::chrono::milliseconds writeBound(const SerialRecord* r, size_t length) {
    uint32_t baud = aSERIAL_BAUDS[r->baudIndex < aSERIAL_BAUD_COUNT ? r->baudIndex : 0];
    return std::chrono::milliseconds(kWriteMarginMs + length * kBitsPerByte * 1000 / baud);
}

int msUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// The port is non-blocking and every wait has a deadline, so a peer that stops reading
// (or an adapter that vanished) costs a time-out instead of the writer thread.
aErr serialWrite(const uint8_t* data, size_t length, void* ref) {
    SerialRecord* r = record(ref);
    if (!r) return aErrParam;
    auto deadline = std::chrono::steady_clock::now() + writeBound(r, length);
    aErr err = aDescriptor_WriteAll(r->fd, data, length, deadline);
    if (err != aErrNone) return err;
    // Keep the writer from running ahead of the wire.
    for (;;) {
        int queued = 0;
        // A driver that cannot tell its queue (ENOTTY, EINVAL) leaves the wire's pace to
        // the caller, as before this wait existed; any other failure is the port's.
        if (ioctl(r->fd, TIOCOUTQ, &queued) != 0)
            return errno == ENOTTY || errno == EINVAL ? aErrNone : aErrIO;
        if (queued <= 0) return aErrNone;
        if (msUntil(deadline) == 0) return aErrTimeout;
        aTime_MSSleep(kDrainPollMs);
    }
}

aErr serialPut(uint8_t byte, void* ref) {
    return serialWrite(&byte, 1, ref);
}

aErr serialAwait(uint32_t timeoutMs, aWakeRef wake, void* ref) {
    SerialRecord* r = record(ref);
    if (!r) return aErrParam;
    short revents = 0;
    aErr err = aWake_WaitWith(wake, r->fd, POLLIN, timeoutMs, &revents);
    // A hung-up port polls ready for ever: with nothing to read, say what it is.
    if (err == aErrNone && hungUp(r->fd, revents) && !(revents & POLLIN)) return aErrEOF;
    return err;
}

// Beside a reading thread: the port polls readable, or hung up (the get reports that).
aErr serialReady(uint32_t timeoutMs, aWakeRef wake, void* ref) {
    SerialRecord* r = record(ref);
    if (!r) return aErrParam;
    short revents = 0;
    return aWake_WaitWith(wake, r->fd, POLLIN, timeoutMs, &revents);
}

aErr serialWait(uint32_t timeoutMs, void* ref) {
    return serialAwait(timeoutMs, nullptr, ref);
}

aErr serialDelete(void* ref) {
    SerialRecord* r = static_cast<SerialRecord*>(ref);
    if (aMISUSE(!r || r->check != kSerialMarker)) return aErrParam;
    aErr err = aErrNone;
    if (r->fd >= 0) {
        if (tcsetattr(r->fd, TCSANOW, &r->saved) != 0) err = aErrIO;
        close(r->fd);
    }
    memset(r, 0, sizeof *r);
    free(r);
    return err;
}

aErr openErrno(int e) {
    if (e == ENOENT) return aErrNotFound;
    if (e == EACCES) return aErrPermission;
    return aErrIO;
}

void buildSettings(SerialRecord* r, bool parity, uint32_t dataBits, uint32_t stopBits) {
    struct termios& t = r->settings;
    memset(&t, 0, sizeof t);
    t.c_cflag = CREAD | CLOCAL | (dataBits == 0 ? CS8 : CS7);
    if (parity) t.c_cflag |= PARENB;
    if (stopBits == 1) t.c_cflag |= CSTOPB;
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    // Raw, and a read answers at once whether a byte is there or not.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t speed = r->baudIndex < aSERIAL_BAUD_COUNT ? kSpeeds[r->baudIndex] : B0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
}

aErr openPort(SerialRecord* r, bool parity, uint32_t dataBits, uint32_t stopBits) {
    // Stays non-blocking: writes wait in poll with a deadline (reads answer at once anyway).
    r->fd = open(r->path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (r->fd < 0) return openErrno(errno);
    if (tcgetattr(r->fd, &r->saved) != 0) return aErrIO;
    buildSettings(r, parity, dataBits, stopBits);
    if (tcsetattr(r->fd, TCSANOW, &r->settings) != 0) return aErrIO;
    return tcflush(r->fd, TCIOFLUSH) == 0 ? aErrNone : aErrIO;
}

// Opens the port into a new record; on failure nothing is left open.
aErr createRecord(const char* port, uint32_t baudIndex, bool parity, uint32_t dataBits,
                  uint32_t stopBits, SerialRecord** out) {
    if (!port || dataBits > 1 || stopBits > 1 || strlen(port) > aFILE_MAX_PATH) return aErrResource;
    SerialRecord* r = static_cast<SerialRecord*>(calloc(1, sizeof(SerialRecord)));
    if (!r) return aErrResource;
    strcpy(r->path, port);
    r->baudIndex = baudIndex;
    aErr err = openPort(r, parity, dataBits, stopBits);
    if (err != aErrNone) {
        if (r->fd >= 0) close(r->fd);
        free(r);
        return err;
    }
    r->check = kSerialMarker;
    *out = r;
    return aErrNone;
}

const aStreamProcs kSerialProcs = {serialGet,  serialPut,   serialWrite, serialDelete,
                                   serialWait, serialAwait, serialReady};

} // namespace

int aStreamSerial_BaudIndex(uint32_t baud) {
    for (int i = 0; i < aSERIAL_BAUD_COUNT; i++)
        if (aSERIAL_BAUDS[i] == baud) return i;
    return -1;
}

aErr aTransport_OpenSerial(const char* port, uint32_t baudIndex, bool parity, uint32_t dataBits,
                           uint32_t stopBits, const aStreamProcs** procs, void** ref) {
    if (!procs || !ref) return aErrResource;
    SerialRecord* r = nullptr;
    aErr err = createRecord(port, baudIndex, parity, dataBits, stopBits, &r);
    if (err != aErrNone) return err;
    *procs = &kSerialProcs;
    *ref = r;
    return aErrNone;
}
