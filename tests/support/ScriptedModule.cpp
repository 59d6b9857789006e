// ScriptedModule - the module side of a link, scripted by a test, over TCP or a pty
#include "ScriptedModule.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "aError.h"
#include "aProtocol.h"
#include "aUEI.h"

namespace testsupport {

namespace {

// Writes until every byte is out. When the descriptor is full (EAGAIN) or a write is interrupted,
// it waits up to 100 ms for room and tries again. Any other error, or a negative descriptor, drops
// the rest without a word.
void writeAll(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 100);
    }
}

// Microseconds on the steady clock, the time base handed to every SimLink input and output call.
uint64_t nowUs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

SimModuleConfig configFor(uint8_t address) {
    SimModuleConfig c;
    c.address = address;
    c.heartbeat = 0; // the script sends only what a test asks for
    return c;
}

} // namespace

// Each instance takes the next serial from a counter shared by the whole process, so two modules
// in one test never share a serial. The wake pipe lets the destructor cut short the thread's poll.
ScriptedModule::ScriptedModule(Transport t, uint8_t address)
    : transport(t), addr(address), module(configFor(address)) {
    static std::atomic<uint32_t> nextSerial{0x40F58400};
    serialNumber = nextSerial++;
    if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    if (t == Transport::Tcp) {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listenFd, 4) != 0 ||
            getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("listen");
        // The bound address had port 0, so the kernel chose a free port and getsockname reads it
        // back.
        tcpPort = ntohs(sa.sin_port);
    } else {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        path = name;
        struct termios raw;
        tcgetattr(master, &raw);
        // Raw mode keeps the pty's line discipline from echoing or translating link bytes.
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
        // A pty has no connection to wait for, so its link is made now. On TCP, run makes a link
        // on each accept.
        openLink();
    }
    // The thread starts last, so every descriptor run reads is already set.
    thread = std::thread([this] { run(); });
}

// The byte on the wake pipe makes poll return at once instead of after its 200 ms time-out. The
// join comes before the closes, so the thread never touches a closed descriptor.
ScriptedModule::~ScriptedModule() {
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
    }
    if (write(wakeFds[1], "x", 1) < 0) { /* the thread also polls with a time-out */
    }
    thread.join();
    for (int fd : {listenFd, connFd, master, slave, wakeFds[0], wakeFds[1]})
        if (fd >= 0) close(fd);
}

void ScriptedModule::answerMagic(bool on) {
    std::lock_guard<std::mutex> g(lock);
    magicOn = on;
}

void ScriptedModule::setValue(uint8_t command, uint8_t option, uint8_t index, const Bytes& value) {
    std::lock_guard<std::mutex> g(lock);
    values[{command, option, index}] = value;
}

void ScriptedModule::setReplyDelay(int ms) {
    std::lock_guard<std::mutex> g(lock);
    replyDelayMs = ms;
}

// Frames the packet as this transport does (COBS on serial, bare on TCP) and sends it without
// being asked.
void ScriptedModule::sendPacket(uint8_t address, const Bytes& data) {
    writeOut(SimLink::wireImage(framing(), {address, data}));
}

SimFraming ScriptedModule::framing() const {
    return transport == Transport::Serial ? SimFraming::Cobs : SimFraming::Bare;
}

// Replacing the SimLink drops any half-read input of the old one. The trace records incoming
// packets only, and every packet is handed to onPacket.
void ScriptedModule::openLink() {
    link = std::make_unique<SimLink>(module, framing(), nowUs());
    link->setTrace([this](bool out, const SimModule&, const SimPacket& p) {
        if (!out) record(p);
    });
    link->setScript([this](const SimPacket& p, SimResult& r) { return onPacket(p, r); });
}

// Unframed bytes, for input the host must cope with as it stands.
void ScriptedModule::sendRaw(const Bytes& bytes) {
    writeOut(bytes);
}

// writeLock keeps two frames from interleaving on the wire. On TCP, if no connection comes within
// 5 s, fd stays -1 and writeAll writes nothing.
void ScriptedModule::writeOut(const Bytes& bytes) {
    std::lock_guard<std::mutex> g(writeLock);
    if (transport == Transport::Serial) {
        writeAll(master, bytes);
        return;
    }
    int fd;
    {
        // The host's connect returns before this side has accepted it.
        std::unique_lock<std::mutex> l(lock);
        changed.wait_for(l, std::chrono::seconds(5), [&] { return connFd >= 0 || stopping; });
        fd = connFd;
    }
    writeAll(fd, bytes);
}

// Takes writeLock before lock, the same order serve uses when it closes, so the two cannot
// deadlock. shutdown rather than close leaves connFd valid until run's read sees the end and
// closes it there.
void ScriptedModule::goAway() {
    std::lock_guard<std::mutex> w(writeLock);
    std::lock_guard<std::mutex> g(lock);
    if (connFd >= 0) shutdown(connFd, SHUT_RDWR);
    if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
}

std::vector<Bytes> ScriptedModule::received() const {
    std::lock_guard<std::mutex> g(lock);
    return images;
}

// Woken by record and by each accept. The predicate is checked under lock, and at time-out its
// last answer is returned.
bool ScriptedModule::awaitReceived(const std::function<bool(const std::vector<Bytes>&)>& pred,
                                   int timeoutMs) const {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(images); });
}

// A match must be exact: address, length byte and data, as record builds them.
bool ScriptedModule::awaitCount(const Bytes& image, size_t n, int timeoutMs) const {
    return awaitReceived(
        [&](const std::vector<Bytes>& got) {
            return size_t(std::count(got.begin(), got.end(), image)) >= n;
        },
        timeoutMs);
}

size_t ScriptedModule::count(const Bytes& image) const {
    std::lock_guard<std::mutex> g(lock);
    return size_t(std::count(images.begin(), images.end(), image));
}

int ScriptedModule::connections() const {
    std::lock_guard<std::mutex> g(lock);
    return accepted;
}

void ScriptedModule::clearReceived() {
    std::lock_guard<std::mutex> g(lock);
    images.clear();
}

// Polls the connection (or the listening socket when there is none) together with the wake pipe.
// The 200 ms time-out makes sure stopping is checked again.
void ScriptedModule::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (stopping) return;
        }
        int fd = transport == Transport::Serial ? master : connFd;
        int waitFd = fd >= 0 ? fd : listenFd;
        struct pollfd p[2] = {{waitFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        // A time-out, or a wakeup from the pipe alone, goes back to the stopping check.
        if (poll(p, 2, 200) <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (fd < 0) {
            int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            int on = 1;
            // Without Nagle's delay, small replies go out as soon as they are written.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard<std::mutex> g(lock);
            connFd = c;
            accepted++;
            openLink(); // a new connection starts with a fresh link
            changed.notify_all();
            continue;
        }
        serve(fd);
    }
}

// Reads up to 512 bytes and feeds them to the link with the current time, then writes whatever the
// link produces. A read of zero or a hard error means the host has gone.
void ScriptedModule::serve(int fd) {
    uint8_t buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        uint64_t now = nowUs();
        link->input(buf, size_t(n), now);
        Bytes out = link->output(now);
        if (!out.empty()) writeOut(out);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (transport == Transport::Tcp) {
        // The host closed or reset: wait for its next connection.
        std::lock_guard<std::mutex> w(writeLock);
        std::lock_guard<std::mutex> g(lock);
        close(connFd);
        connFd = -1;
        link.reset();
    } else {
        // On a pty the read fails again at once while nobody holds the other end, so a short sleep
        // keeps the loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Builds the image as address, data length, data. For example, address 2 with data
// {0x10,0x01,0x00} gives {2,3,0x10,0x01,0x00}.
void ScriptedModule::record(const SimPacket& p) {
    Bytes image{p.address, uint8_t(p.data.size())};
    image.insert(image.end(), p.data.begin(), p.data.end());
    std::lock_guard<std::mutex> g(lock);
    images.push_back(std::move(image));
    changed.notify_all();
}

// The module answers the address query while the test lets it; a UEI get to this module
// is answered from the value table; everything else goes unanswered.
bool ScriptedModule::onPacket(const SimPacket& p, SimResult& result) {
    // The reply is built under lock and the delay is slept outside it, so setters and record are
    // not held up meanwhile.
    const auto& d = p.data;
    int delay = 0;
    Bytes reply;
    {
        std::lock_guard<std::mutex> g(lock);
        // Packets to the magic address return the negation of magicOn.
        if (p.address == aLINK_MAGIC_ADDRESS) return !magicOn;
        if (p.address != addr || d.size() < 3 || !(d[1] & aUEI_OPTION_GET)) return true;
        uint8_t command = d[0], option = d[1] & aUEI_OPTION_MASK, index = d[2] & aUEI_INDEX_MASK;
        reply = {command, option, index};
        auto v = values.find({command, option, index});
        // A get with no value in the table is answered with the error bit set on the index and the
        // code aErrInvalidOption in place of the value.
        if (v == values.end()) {
            reply[2] |= aUEI_INDEX_ERROR;
            reply.push_back(aErrInvalidOption);
        } else {
            reply.insert(reply.end(), v->second.begin(), v->second.end());
        }
        delay = replyDelayMs;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    result.replies.push_back({addr, reply});
    return true;
}

} // namespace testsupport
