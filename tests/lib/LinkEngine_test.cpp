// The link engine against a scripted module over TCP loopback and a COBS-framed pty
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "ScriptedModule.h"
#include "aLink.h"
#include "aLinkShare.h"
#include "aPacketDebug.h"
#include "aStreamSerial.h"
#include "aStreamSocket.h"
#include "aTime.h"
#include "aCobs.h"
#include "aCrc8.h"

using testsupport::Bytes;
using testsupport::ScriptedModule;

namespace {

// A stream over a test's own procedures, or null.
aStreamRef streamOf(const aStreamProcs* procs, void* ref) {
    aStreamRef stream = nullptr;
    aStream_CreateWithProcs(procs, ref, &stream);
    return stream;
}

using Clock = std::chrono::steady_clock;
using Transport = ScriptedModule::Transport;

const Bytes kForceRouteOn = {0xAF, 1, 1};
const Bytes kForceRouteOff = {0xAF, 1, 0};
const Bytes kMagic = {0xAD, 0};

aLinkRef open(const ScriptedModule& m, Transport t) {
    if (t == Transport::Tcp) return aLink_CreateTCPIP(m.serial(), htonl(INADDR_LOOPBACK), m.port());
    return aLink_CreateSerial(m.serial(), m.ptyPath().c_str(), 115200);
}

bool awaitStatus(aLinkRef id, int status, int timeoutMs = 5000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (aLink_GetStatus(id) != status) {
        if (Clock::now() > deadline) return false;
        aTime_MSSleep(1);
    }
    return true;
}

aPacket* packet(uint8_t address, const Bytes& data) {
    return aPacket_CreateWithData(address, uint8_t(data.size()), data.data());
}

void put(aLinkRef id, uint8_t address, const Bytes& data) {
    aPacket* p = packet(address, data);
    ASSERT_EQ(aErrNone, aLink_PutPacket(id, p));
    aPacket_Destroy(&p);
}

Bytes imageOf(const aPacket* p) {
    Bytes b(p->data, p->data + p->dataSize);
    b.insert(b.begin(), {p->address, p->dataSize});
    return b;
}

// Handshake bytes, pairs of an address and 0, as the link's reader will see them: bare
// on TCP; on the pty only whole frames pass, so each pair goes as a zero-length image.
void sendSyncBytes(ScriptedModule& m, Transport t, const Bytes& pairs) {
    if (t == Transport::Tcp) return m.sendRaw(pairs);
    for (size_t i = 0; i < pairs.size(); i += 2)
        m.sendPacket(pairs[i], {});
}

class LinkEngine : public ::testing::TestWithParam<Transport> {
  protected:
    ScriptedModule module{GetParam()};
};

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::Tcp ? "Tcp" : "SerialCobs";
}

TEST_P(LinkEngine, StartsWithForceRouteOnAndSendsOffBeforeItEnds) {
    aLinkRef id = open(module, GetParam());
    ASSERT_NE(0u, id);
    EXPECT_EQ(LINK_RUNNING, aLink_GetStatus(id));
    EXPECT_TRUE(module.awaitCount(kForceRouteOn, 1));
    EXPECT_EQ(aErrNone, aLink_Destroy(&id));
    EXPECT_EQ(0u, id);
    EXPECT_TRUE(module.awaitCount(kForceRouteOff, 1));
}

TEST_P(LinkEngine, SharesTheLinkAndCountsItsUsers) {
    aLinkRef first = open(module, GetParam());
    aLinkRef second = open(module, GetParam());
    ASSERT_NE(0u, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(2, aLink_GetUseCount(first));

    EXPECT_EQ(aErrNone, aLink_Destroy(&second));
    EXPECT_EQ(LINK_RUNNING, aLink_GetStatus(first));
    put(first, 4, {3, 0x48, 0x20});
    EXPECT_TRUE(module.awaitCount({4, 3, 3, 0x48, 0x20}, 1));
    EXPECT_EQ(0u, module.count(kForceRouteOff));

    aLinkRef kept = first;
    EXPECT_EQ(aErrNone, aLink_Destroy(&first));
    EXPECT_EQ(0, aLink_GetUseCount(kept));
    EXPECT_EQ(LINK_NO_STREAM, aLink_GetStatus(kept));
    EXPECT_TRUE(module.awaitCount(kForceRouteOff, 1));
}

// 4, 0, 6 must not complete the handshake: the link asks again, and only a true
// A, 0, A, 0 brings it back. Meanwhile nobody waits on it for replies.
TEST_P(LinkEngine, HandshakeNeedsTheSameEvenAddressTwice) {
    aLinkRef id = open(module, GetParam());
    ASSERT_NE(0u, id);
    module.answerMagic(false);
    module.clearReceived();
    auto sync = std::async(std::launch::async, [id] { return aLink_Sync(id); });

    ASSERT_TRUE(module.awaitCount(kMagic, 6));
    sendSyncBytes(module, GetParam(), {4, 0, 6, 0});
    ASSERT_TRUE(module.awaitCount(kMagic, 12));
    EXPECT_EQ(LINK_SYNCING, aLink_GetStatus(id));

    auto before = Clock::now();
    EXPECT_EQ(nullptr, aLink_AwaitFirst(
                           id, [](const aPacket*, void*) { return true; }, nullptr, 60000));
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(30)); // returned without waiting

    sendSyncBytes(module, GetParam(), {4, 0, 4, 0});
    EXPECT_EQ(aErrNone, sync.get());
    EXPECT_EQ(LINK_RUNNING, aLink_GetStatus(id));
    aLink_Destroy(&id);
}

TEST_P(LinkEngine, OddAddressRestartsTheHandshake) {
    aLinkRef id = open(module, GetParam());
    ASSERT_NE(0u, id);
    module.answerMagic(false);
    module.clearReceived();
    sendSyncBytes(module, GetParam(), {5, 0});
    ASSERT_TRUE(module.awaitCount(kMagic, 6));
    EXPECT_EQ(LINK_SYNCING, aLink_GetStatus(id));

    module.answerMagic(true);
    EXPECT_TRUE(awaitStatus(id, LINK_RUNNING));
    // An explicit sync leaves none of the surplus address replies behind.
    EXPECT_EQ(aErrNone, aLink_Sync(id));
    EXPECT_EQ(nullptr, aLink_GetPacket(id));
    aLink_Destroy(&id);
}

TEST_P(LinkEngine, AnswersHeartbeatsAndNeverQueuesThem) {
    aLinkRef id = open(module, GetParam());
    ASSERT_NE(0u, id);
    struct Case {
        uint8_t value, answer;
    };
    for (Case c : {Case{0, 2}, Case{1, 3}}) {
        SCOPED_TRACE(int(c.value));
        module.sendPacket(4, {0, c.value});
        module.sendPacket(4, {3, 1, 2, 3});
        EXPECT_TRUE(module.awaitCount({4, 2, 0, c.answer}, 1));
        aPacket* p = aLink_AwaitPacket(id, 5000);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ((Bytes{4, 4, 3, 1, 2, 3}), imageOf(p));
        aPacket_Destroy(&p);
        EXPECT_EQ(nullptr, aLink_GetPacket(id));
    }
    aLink_Destroy(&id);
}

// Callers waiting at once each read for themselves in turn or are handed their reply: every
// caller gets its own replies, none is lost, and heartbeats that arrive meanwhile are
// answered by whoever reads.
TEST_P(LinkEngine, CallersWaitingTogetherEachGetTheirOwnReplies) {
    constexpr int kCallers = 4, kExchanges = 150, kHeartbeats = 20;
    for (uint8_t option = 1; option <= kCallers; option++)
        module.setValue(3, option, 0, {option});
    aLinkRef id = open(module, GetParam());
    ASSERT_NE(0u, id);
    auto replyTo = [](const aPacket* p, void* ref) {
        return p->dataSize == 4 && p->data[0] == 3 && p->data[1] == *static_cast<uint8_t*>(ref);
    };
    std::atomic<int> wrong{0}, missing{0};
    std::vector<std::thread> callers;
    for (uint8_t option = 1; option <= kCallers; option++)
        callers.emplace_back([&, option] {
            uint8_t mine = option;
            for (int i = 0; i < kExchanges; i++) {
                put(id, 4, {3, uint8_t(0x40 | option), 0}); // a get
                aPacket* p = aLink_AwaitFirst(id, replyTo, &mine, 5000);
                if (!p) {
                    missing++;
                    continue;
                }
                if (p->data[3] != option) wrong++;
                aPacket_Destroy(&p);
            }
        });
    for (int i = 0; i < kHeartbeats; i++) {
        module.sendPacket(4, {0, 1});
        aTime_MSSleep(5);
    }
    for (std::thread& c : callers)
        c.join();
    EXPECT_EQ(0, missing.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_TRUE(module.awaitCount({4, 2, 0, 3}, kHeartbeats));
    EXPECT_EQ(nullptr, aLink_GetPacket(id)); // nothing left over for nobody
    aLink_Destroy(&id);
}

TEST_P(LinkEngine, UserFilterTakesPacketsBeforeTheQueue) {
    aLinkRef id = open(module, GetParam());
    ASSERT_NE(0u, id);
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Bytes> taken;
    } seen;
    auto filter = [](const aPacket* p, void* ref) {
        if (p->dataSize == 0 || p->data[0] != 0x20) return false;
        auto* s = static_cast<Seen*>(ref);
        std::lock_guard<std::mutex> g(s->m);
        s->taken.push_back(imageOf(p));
        s->cv.notify_all();
        return true;
    };
    ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(id, filter, &seen));
    module.sendPacket(4, {0x20, 7});
    module.sendPacket(4, {0x21, 8});
    aPacket* p = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((Bytes{4, 2, 0x21, 8}), imageOf(p));
    aPacket_Destroy(&p);
    {
        std::unique_lock<std::mutex> g(seen.m);
        EXPECT_TRUE(
            seen.cv.wait_for(g, std::chrono::seconds(5), [&] { return !seen.taken.empty(); }));
        EXPECT_EQ((Bytes{4, 2, 0x20, 7}), seen.taken.at(0));
    }

    ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(id, nullptr, nullptr));
    module.sendPacket(4, {0x20, 9});
    p = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((Bytes{4, 2, 0x20, 9}), imageOf(p));
    aPacket_Destroy(&p);
    aLink_Destroy(&id);
}

TEST_P(LinkEngine, PacketLogRecordsBothDirectionsAndText) {
    aLinkRef id = open(module, GetParam());
    ASSERT_NE(0u, id);
    // The start's force route is sent before the log exists.
    ASSERT_TRUE(module.awaitCount(kForceRouteOn, 1));
    uint8_t direction = 0, buffer[64];
    size_t length = sizeof buffer;
    EXPECT_EQ(aErrNotReady, aLink_PacketDebug_Read(id, &direction, &length, buffer));
    EXPECT_EQ(aErrNotReady, aLink_PacketDebug_Disable(id));
    EXPECT_EQ(aErrNotReady, aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, 1, buffer));
    EXPECT_EQ(aErrParam, aLink_PacketDebug_SetLogSize(id, aPACKETLOG_MAX_SIZE + 1));
    EXPECT_EQ(aErrNone, aLink_PacketDebug_SetLogSize(id, 256));
    ASSERT_EQ(aErrNone, aLink_PacketDebug_Enable(id));
    EXPECT_EQ(aErrBusy, aLink_PacketDebug_SetLogSize(id, 512));

    put(id, 4, {1, 2});
    ASSERT_TRUE(module.awaitCount({4, 2, 1, 2}, 1));
    module.sendPacket(4, {9});
    aPacket* p = aLink_AwaitPacket(id, 5000);
    aPacket_Destroy(&p);
    EXPECT_EQ(aErrNone, aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, 6,
                                                reinterpret_cast<const uint8_t*>("START")));

    struct Record {
        uint8_t direction;
        Bytes bytes;
    };
    std::vector<Record> expected = {{aPACKETLOG_OUT, {4, 2, 1, 2}},
                                    {aPACKETLOG_IN, {4, 1, 9}},
                                    {aPACKETLOG_TEXT, {'S', 'T', 'A', 'R', 'T', 0}}};
    for (const Record& r : expected) {
        length = sizeof buffer;
        ASSERT_EQ(aErrNone, aLink_PacketDebug_Read(id, &direction, &length, buffer));
        EXPECT_EQ(r.direction, direction);
        EXPECT_EQ(r.bytes, Bytes(buffer, buffer + length));
    }
    length = sizeof buffer;
    EXPECT_EQ(aErrNotFound, aLink_PacketDebug_Read(id, &direction, &length, buffer));
    EXPECT_EQ(aErrNone, aLink_PacketDebug_Disable(id));
    aLink_Destroy(&id);
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkEngine,
                         ::testing::Values(Transport::Tcp, Transport::Serial), transportName);

TEST(LinkEngineTcp, ResetReconnectsAndStartsAfresh) {
    ScriptedModule module(Transport::Tcp);
    aLinkRef id = open(module, Transport::Tcp);
    ASSERT_NE(0u, id);
    ASSERT_EQ(aErrNone, aLink_PacketDebug_Enable(id));
    ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(
                            id, [](const aPacket*, void*) { return true; }, nullptr));

    EXPECT_EQ(aErrNone, aLink_Reset(id));
    EXPECT_EQ(LINK_RUNNING, aLink_GetStatus(id));
    EXPECT_TRUE(module.awaitCount(kForceRouteOn, 2));
    EXPECT_EQ(2, module.connections());
    // The log and the filter went with the old stream.
    uint8_t direction, buffer[64];
    size_t length = sizeof buffer;
    EXPECT_EQ(aErrNotReady, aLink_PacketDebug_Read(id, &direction, &length, buffer));
    module.sendPacket(4, {3, 1});
    aPacket* p = aLink_AwaitPacket(id, 5000);
    EXPECT_NE(nullptr, p);
    aPacket_Destroy(&p);
    aLink_Destroy(&id);
}

// A module that goes away for good must not leave the link looking connected.
TEST(LinkEngineTcp, PeerGoneLeavesRunning) {
    ScriptedModule module(Transport::Tcp);
    aLinkRef id = open(module, Transport::Tcp);
    ASSERT_NE(0u, id);
    module.goAway();
    EXPECT_TRUE(awaitStatus(id, LINK_IO_ERROR));
    aLink_Destroy(&id);
}

TEST(LinkEngineSerial, ResetCannotRemakeASerialStream) {
    ScriptedModule module(Transport::Serial);
    aLinkRef id = open(module, Transport::Serial);
    ASSERT_NE(0u, id);
    EXPECT_EQ(aErrParam, aLink_Reset(id));
    EXPECT_EQ(LINK_STOPPED, aLink_GetStatus(id));
    EXPECT_EQ(aErrNone, aLink_Destroy(&id));
}

TEST(LinkEngineCreate, FailedCreationsLeaveNoEntry) {
    ScriptedModule module(Transport::Serial);
    const std::string pty = module.ptyPath();
    const uint32_t kOther = module.serial() + 0x1000; // not linked yet, so nothing is shared
    struct Case {
        const char* name;
        std::function<aLinkRef()> create;
    };
    const std::vector<Case> cases = {
        {"baud 1200", [&] { return aLink_CreateSerial(kOther, pty.c_str(), 1200); }},
        {"baud 115201", [&] { return aLink_CreateSerial(kOther, pty.c_str(), 115201); }},
        {"no such port", [&] { return aLink_CreateSerial(kOther, "/dev/no-such-port", 9600); }},
        {"refused TCP", [&] { return aLink_CreateTCPIP(kOther, htonl(INADDR_LOOPBACK), 1); }},
        {"USB module absent", [&] { return aLink_CreateUSB(kOther); }},
        {"link-server client", [] { return aLink_CreateClient(htonl(INADDR_LOOPBACK), 1, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aLinkRef before = open(module, Transport::Serial);
        EXPECT_EQ(0u, c.create());
        aLinkRef after = aLink_CreateSerial(module.serial() + 0x2000, pty.c_str(), 115200);
        ASSERT_NE(0u, after);
        for (aLinkRef id = before + 1; id < after; id++)
            EXPECT_EQ(0, aLink_GetUseCount(id)) << id;
        aLink_Destroy(&after);
        aLink_Destroy(&before);
    }
}

TEST(LinkEngineCreate, UnknownIdsAreRefused) {
    aLinkRef id = 0x7FFFFFF0;
    aPacket* p = packet(4, {1});
    auto never = [](const aPacket*, void*) { return true; };
    uint8_t direction, buffer[8];
    size_t length = sizeof buffer;
    EXPECT_EQ(aErrParam, aLink_Start(id));
    EXPECT_EQ(aErrParam, aLink_Stop(id));
    EXPECT_EQ(aErrParam, aLink_Sync(id));
    EXPECT_EQ(aErrParam, aLink_Reset(id));
    EXPECT_EQ(aErrNotFound, aLink_ForceRoute(id, true));
    EXPECT_EQ(aErrParam, aLink_PutPacket(id, p));
    EXPECT_EQ(aErrParam, aLink_InstallUserPacketFilter(id, never, nullptr));
    EXPECT_EQ(aErrParam, aLink_EnablePooledPackets(id, true));
    EXPECT_EQ(aErrParam, aLink_PacketDebug_Enable(id));
    EXPECT_EQ(aErrParam, aLink_PacketDebug_Read(id, &direction, &length, buffer));
    EXPECT_EQ(LINK_NO_STREAM, aLink_GetStatus(id));
    EXPECT_EQ(nullptr, aLink_GetPacket(id));
    EXPECT_EQ(nullptr, aLink_AwaitFirst(id, never, nullptr, 10));
    EXPECT_EQ(0u, aLink_DrainPackets(id, never, nullptr));
    EXPECT_EQ(aErrParam, aLink_Destroy(&id));
    EXPECT_EQ(0u, id);
    aPacket_Destroy(&p);
}

// A caller's stream over a socket pair whose first write is held at a gate, so that
// packets queue up behind it and the pooled writer must send them together.
struct GatedSocket {
    int fds[2] = {-1, -1};
    std::mutex m;
    std::condition_variable cv;
    bool gateOpen = false, waitingAtGate = false;
    std::vector<size_t> writes;

    GatedSocket() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~GatedSocket() {
        close(fds[0]);
        close(fds[1]);
    }
    static aErr get(uint8_t* byte, void* ref) {
        ssize_t n = recv(static_cast<GatedSocket*>(ref)->fds[0], byte, 1, MSG_DONTWAIT);
        return n == 1 ? aErrNone : aErrNotReady;
    }
    static aErr write(const uint8_t* data, size_t length, void* ref) {
        auto* s = static_cast<GatedSocket*>(ref);
        {
            std::unique_lock<std::mutex> g(s->m);
            s->writes.push_back(length);
            s->waitingAtGate = true;
            s->cv.notify_all();
            s->cv.wait(g, [&] { return s->gateOpen; });
        }
        return send(s->fds[0], data, length, MSG_NOSIGNAL) == ssize_t(length) ? aErrNone : aErrIO;
    }
    static aErr put(uint8_t byte, void* ref) { return write(&byte, 1, ref); }
    static aErr wait(uint32_t timeoutMs, void* ref) {
        struct pollfd p = {static_cast<GatedSocket*>(ref)->fds[0], POLLIN, 0};
        return poll(&p, 1, int(timeoutMs)) > 0 ? aErrNone : aErrTimeout;
    }
    Bytes readPeer(size_t n) {
        Bytes got;
        while (got.size() < n) {
            struct pollfd p = {fds[1], POLLIN, 0};
            uint8_t buf[1024];
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t r = read(fds[1], buf, sizeof buf);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
};

TEST(LinkEngineStream, PooledWritesSendQueuedPacketsInOneWrite) {
    GatedSocket socket;
    const aStreamProcs procs = {GatedSocket::get, GatedSocket::put,  GatedSocket::write,
                                nullptr,          GatedSocket::wait, nullptr,
                                nullptr};
    aStreamRef stream = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateWithProcs(&procs, &socket, &stream));
    std::thread opener([&] {
        // The start's force route is held at the gate until the packets are queued.
        std::unique_lock<std::mutex> g(socket.m);
        socket.cv.wait(g, [&] { return socket.waitingAtGate; });
    });
    aLinkRef id = aLink_Create(stream);
    ASSERT_NE(0u, id);
    opener.join();
    ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(id, true));
    Bytes full(28);
    for (int i = 0; i < 20; i++) {
        full[0] = uint8_t(i);
        put(id, 4, full);
    }
    {
        std::lock_guard<std::mutex> g(socket.m);
        socket.gateOpen = true;
        socket.cv.notify_all();
    }
    Bytes got = socket.readPeer(3 + 600);
    ASSERT_EQ(603u, got.size());
    EXPECT_EQ(kForceRouteOn, Bytes(got.begin(), got.begin() + 3));
    EXPECT_EQ(19, got[3 + 19 * 30 + 2]); // the last packet's first data byte, in order

    ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(id, false));
    for (int i = 0; i < 3; i++)
        put(id, 4, full);
    EXPECT_EQ(90u, socket.readPeer(90).size());
    aLink_Destroy(&id);
    EXPECT_EQ(kForceRouteOff, socket.readPeer(3));
    std::lock_guard<std::mutex> g(socket.m);
    EXPECT_EQ((std::vector<size_t>{3, 600, 30, 30, 30, 3}), socket.writes);
}

// ---- Transport faults -------------------------------------------------------------------

// Loose bounds: what must come is a return at all, not a quick one.
constexpr auto kReturnBound = std::chrono::seconds(8);

// Runs fn on its own thread; answers whether it returned within the bound. On false the
// caller must unblock fn (tearing down its peer) before the future goes.
template <typename T> bool returnsWithin(std::future<T>& f) {
    return f.wait_for(kReturnBound) == std::future_status::ready;
}

// A pseudo-terminal whose master side nobody reads, and which can hang up.
struct SilentPty {
    int master = -1, slave = -1;
    std::string path;
    SilentPty() {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        path = name;
        struct termios raw;
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
        close(slave); // the host opens its own; a held slave would hide the hang-up
        slave = -1;
    }
    ~SilentPty() { hangUp(); }
    void hangUp() {
        if (master >= 0) close(master);
        master = -1;
    }
};

// A TCP peer on 127.0.0.1 that misbehaves with every connection it accepts: it never
// reads (and keeps a small window), or it closes the connection at once, after a pause,
// or with a reset. It counts the connections.
class BadPeer {
  public:
    enum class Mode { NeverReads, CloseAtOnce, CloseAfter5ms, Reset };
    explicit BadPeer(Mode mode) : mode(mode) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 16);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~BadPeer() { stop(); }
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
        for (int fd : kept)
            close(fd);
        kept.clear();
        if (listener >= 0) close(listener);
        listener = -1;
    }
    int connections() const { return accepted; }
    uint16_t port = 0;

  private:
    void serve() {
        while (!stopping) {
            struct pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            accepted++;
            if (mode == Mode::NeverReads) {
                kept.push_back(c);
                continue;
            }
            if (mode == Mode::CloseAfter5ms) aTime_MSSleep(5);
            if (mode == Mode::Reset) {
                struct linger hard = {1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            close(c);
        }
    }
    Mode mode;
    int listener = -1;
    std::vector<int> kept;
    std::atomic<int> accepted{0};
    std::atomic<bool> stopping{false};
    std::thread thread;
};

void flood(aLinkRef id, int packets) {
    Bytes data(28, 0x55);
    for (int i = 0; i < packets; i++)
        put(id, 4, data);
}

// One transport fault each: the link's calls return, the link leaves LINK_RUNNING when
// the fault is on the read side, aLink_Destroy returns, and the transport itself answers
// with the error it should. A peer that did not let go by the bound is torn down, which
// unblocks a writer or a destroy stuck on it.
TEST(LinkEngineFaults, EveryFaultEndsInBoundWithItsError) {
    struct Case {
        const char* name;
        // Opens the peer and a link to it, provokes the fault; answers the link.
        std::function<aLinkRef()> provoke;
        int status; // what the link shows afterwards
        // The transport alone against the same kind of peer: the error it answers.
        std::function<aErr()> transport;
        aErr error;
        std::function<void()> release; // tears the peer down
        std::function<int()> connections;
    };
    std::unique_ptr<SilentPty> pty;
    std::unique_ptr<BadPeer> peer;
    const uint32_t serial = 0x7A000000;
    auto tcpLink = [&](BadPeer::Mode mode) {
        peer = std::make_unique<BadPeer>(mode);
        return aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), peer->port);
    };
    // Writes until the transport gives up; a big block the peer cannot take in one go.
    auto writeUntilError = [](aStreamRef s, Bytes block = Bytes(4096, 0x55)) {
        aErr err = aErrNone;
        for (int i = 0; i < 1000 && err == aErrNone; i++)
            err = aStream_Write(s, block.data(), block.size());
        aStream_Destroy(&s);
        return err;
    };
    auto readUntilError = [](aStreamRef s) {
        aErr err = aErrNotReady;
        uint8_t b;
        auto until = Clock::now() + std::chrono::seconds(5);
        while (err == aErrNotReady && Clock::now() < until) {
            err = aStream_Read(s, &b, 1);
            if (err == aErrNotReady) aStream_WaitReadable(s, 10);
        }
        aStream_Destroy(&s);
        return err;
    };
    auto socketTo = [&](BadPeer::Mode mode) {
        peer = std::make_unique<BadPeer>(mode);
        aStreamRef s = nullptr;
        aStream_CreateSocket(htonl(INADDR_LOOPBACK), peer->port, &s);
        return s;
    };
    auto ptyStream = [&](bool packetized) {
        pty = std::make_unique<SilentPty>();
        aStreamRef s = nullptr;
        int baud = aStreamSerial_BaudIndex(115200);
        if (packetized)
            aStream_CreateSerial_Packetized(pty->path.c_str(), uint32_t(baud), false, 0, 0, &s);
        else
            aStream_CreateSerial(pty->path.c_str(), uint32_t(baud), false, 0, 0, &s);
        return s;
    };
    auto closingCase = [&](const char* name, BadPeer::Mode mode) {
        return Case{name,
                    [&, mode] { return tcpLink(mode); },
                    LINK_IO_ERROR,
                    [&, mode] { return readUntilError(socketTo(mode)); },
                    aErrConnection,
                    [&] { peer.reset(); },
                    [&] { return peer ? peer->connections() : 0; }};
    };
    const std::vector<Case> cases = {
        {"pty nobody reads",
         [&] {
             pty = std::make_unique<SilentPty>();
             aLinkRef id = aLink_CreateSerial(serial, pty->path.c_str(), 115200);
             if (id) flood(id, 20000);
             return id;
         },
         LINK_RUNNING, // the read side is well
         [&] { return writeUntilError(ptyStream(false)); }, aErrTimeout, [&] { pty.reset(); },
         nullptr},
        {"pty nobody reads, packets pooled",
         [&] {
             pty = std::make_unique<SilentPty>();
             aLinkRef id = aLink_CreateSerial(serial, pty->path.c_str(), 115200);
             if (id) aLink_EnablePooledPackets(id, true);
             if (id) flood(id, 20000);
             return id;
         },
         LINK_RUNNING,
         [&] {
             // A pooled block: 136 packet images, each its own frame on the wire.
             Bytes block;
             for (int i = 0; i < 136; i++) {
                 block.insert(block.end(), {4, 28});
                 block.insert(block.end(), 28, 0x55);
             }
             return writeUntilError(ptyStream(true), block);
         },
         aErrTimeout, [&] { pty.reset(); }, nullptr},
        {"TCP peer never reads",
         [&] {
             aLinkRef id = tcpLink(BadPeer::Mode::NeverReads);
             if (id) aLink_EnablePooledPackets(id, true);
             if (id) flood(id, 20000);
             return id;
         },
         -1, // gives up in time, or not yet
         [&] { return writeUntilError(socketTo(BadPeer::Mode::NeverReads)); }, aErrTimeout,
         [&] { peer.reset(); }, nullptr},
        closingCase("TCP accept then close at once", BadPeer::Mode::CloseAtOnce),
        closingCase("TCP accept then close after 5 ms", BadPeer::Mode::CloseAfter5ms),
        closingCase("TCP accept then reset", BadPeer::Mode::Reset),
        {"pty hang-up under COBS",
         [&] {
             pty = std::make_unique<SilentPty>();
             aLinkRef id = aLink_CreateSerial(serial, pty->path.c_str(), 115200);
             pty->hangUp();
             return id;
         },
         LINK_IO_ERROR,
         [&] {
             aStreamRef s = ptyStream(true);
             pty->hangUp();
             return readUntilError(s);
         },
         aErrEOF, [&] { pty.reset(); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aLinkRef id = c.provoke();
        ASSERT_NE(0u, id);
        if (c.status == LINK_IO_ERROR) {
            EXPECT_TRUE(awaitStatus(id, c.status));
        } else if (c.status == LINK_RUNNING) {
            EXPECT_EQ(c.status, aLink_GetStatus(id));
        }
        EXPECT_EQ(nullptr, aLink_AwaitFirst(
                               id, [](const aPacket*, void*) { return true; }, nullptr, 200));
        auto destroyed = std::async(std::launch::async, [&] { return aLink_Destroy(&id); });
        EXPECT_TRUE(returnsWithin(destroyed)) << "aLink_Destroy still blocked";
        if (c.connections) {
            int n = c.connections();
            EXPECT_LE(n, 5) << "connections";
            RecordProperty(std::string("connections, ") + c.name, n);
            std::printf("%s: %d connections\n", c.name, n);
        }
        c.release();
        destroyed.get();

        auto answered = std::async(std::launch::async, c.transport);
        bool returned = returnsWithin(answered);
        EXPECT_TRUE(returned) << "the transport call still blocked";
        if (!returned) c.release();
        EXPECT_EQ(aError_GetErrorText(c.error), aError_GetErrorText(answered.get()));
        c.release();
    }
}

// A write that gave up part-way through a packet leaves the module unable to frame what
// follows: the connection is remade rather than kept.
TEST(LinkEngineFaults, PartialWriteRemakesTheConnection) {
    BadPeer peer(BadPeer::Mode::NeverReads);
    aStreamRef s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSocket(htonl(INADDR_LOOPBACK), peer.port, &s));
    Bytes block(4000, 0x55);
    aErr err = aErrNone;
    for (int i = 0; i < 1000 && err == aErrNone; i++)
        err = aStream_Write(s, block.data(), block.size());
    EXPECT_EQ(aErrTimeout, err);
    auto until = Clock::now() + std::chrono::seconds(5);
    while (peer.connections() < 2 && Clock::now() < until)
        aTime_MSSleep(5);
    EXPECT_EQ(2, peer.connections());
    aStream_Destroy(&s);
}

// A damaged frame puts the link through a resync; a request waiting meanwhile still gets
// its reply when it comes within its time.
TEST(LinkEngineFaults, PendingRequestOutlastsAResync) {
    ScriptedModule module(Transport::Serial);
    aLinkRef id = open(module, Transport::Serial);
    ASSERT_NE(0u, id);
    auto reply = std::async(std::launch::async, [id] {
        return aLink_AwaitFirst(
            id, [](const aPacket* p, void*) { return p->dataSize == 2 && p->data[0] == 0x42; },
            nullptr, 10000);
    });
    aTime_MSSleep(50);
    module.clearReceived();
    Bytes frame = {4, 1, 0x42};
    frame.push_back(uint8_t(crc8_create(frame.data(), frame.size()) ^ 0x5A)); // damaged
    Bytes line(frame.size() + 2);
    size_t n = cobs_encode(frame.data(), frame.size(), line.data());
    line.resize(n);
    line.push_back(0);
    module.sendRaw(line);
    ASSERT_TRUE(module.awaitCount(kMagic, 6)); // the link resyncs
    ASSERT_TRUE(awaitStatus(id, LINK_RUNNING));
    aTime_MSSleep(150); // past the slice at which the waiter used to give up
    module.sendPacket(4, {0x42, 1});
    aPacket* p = reply.get();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((Bytes{4, 2, 0x42, 1}), imageOf(p));
    aPacket_Destroy(&p);
    aLink_Destroy(&id);
}

// Answers to magic requests that come after a handshake ended are not the users'; an
// address query still gets its answer.
TEST(LinkEngineFaults, SurplusSyncAnswersAreDroppedButQueriesAnswered) {
    ScriptedModule module(Transport::Tcp);
    aLinkRef id = open(module, Transport::Tcp);
    ASSERT_NE(0u, id);
    ASSERT_EQ(aErrNone, aLink_Sync(id));
    module.sendPacket(4, {}); // late, as on a loaded host
    module.sendPacket(4, {9});
    aPacket* p = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((Bytes{4, 1, 9}), imageOf(p));
    aPacket_Destroy(&p);

    const uint8_t none = 0;
    aPacket* query = aPacket_CreateWithData(aLINK_MAGIC_ADDRESS, 0, &none);
    ASSERT_EQ(aErrNone, aLink_PutPacket(id, query));
    aPacket_Destroy(&query);
    p = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((Bytes{4, 0}), imageOf(p));
    aPacket_Destroy(&p);
    aLink_Destroy(&id);
}

// A caller's stream whose get can be held at a gate and then fail, and whose writes can
// be held too: a stop can be caught half-way.
struct HeldStream {
    std::mutex m;
    std::condition_variable cv;
    bool holdGet = false, holdWrite = false, inGet = false, getReturned = false;
    static aErr get(uint8_t*, void* ref) {
        auto* s = static_cast<HeldStream*>(ref);
        std::unique_lock<std::mutex> g(s->m);
        if (!s->holdGet) return aErrNotReady;
        s->inGet = true;
        s->cv.notify_all();
        s->cv.wait(g, [&] { return !s->holdGet; });
        s->getReturned = true;
        s->cv.notify_all();
        return aErrIO;
    }
    static aErr write(const uint8_t*, size_t, void* ref) {
        auto* s = static_cast<HeldStream*>(ref);
        std::unique_lock<std::mutex> g(s->m);
        s->cv.wait(g, [&] { return !s->holdWrite; });
        return aErrNone;
    }
    static aErr putByte(uint8_t b, void* ref) { return write(&b, 1, ref); }
    static aErr wait(uint32_t, void*) {
        aTime_MSSleep(1);
        return aErrNone;
    }
    void set(bool* flag, bool on) {
        std::lock_guard<std::mutex> g(m);
        *flag = on;
        cv.notify_all();
    }
    template <typename Pred> bool await(Pred pred) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(5), pred);
    }
};

// Once a stop has begun, the reader's error must not take the status back.
TEST(LinkEngineFaults, AStopKeepsItsStatusAgainstTheReader) {
    HeldStream held;
    const aStreamProcs procs = {HeldStream::get, HeldStream::putByte, HeldStream::write,
                                nullptr,         HeldStream::wait,    nullptr,
                                nullptr};
    aLinkRef id = aLink_Create(streamOf(&procs, &held));
    ASSERT_NE(0u, id);
    held.set(&held.holdWrite, true);
    held.set(&held.holdGet, true);
    ASSERT_TRUE(held.await([&] { return held.inGet; }));
    auto stopped = std::async(std::launch::async, [id] { return aLink_Stop(id); });
    ASSERT_TRUE(awaitStatus(id, LINK_STOPPING));
    held.set(&held.holdGet, false); // the reader's get fails now, mid-stop
    ASSERT_TRUE(held.await([&] { return held.getReturned; }));
    int status = LINK_STOPPING;
    for (int i = 0; i < 100 && status == LINK_STOPPING; i++) { // the reader ends meanwhile
        aTime_MSSleep(2);
        status = aLink_GetStatus(id);
    }
    EXPECT_EQ(LINK_STOPPING, status);
    held.set(&held.holdWrite, false);
    EXPECT_EQ(aErrNone, stopped.get());
    EXPECT_EQ(LINK_STOPPED, aLink_GetStatus(id));
    aLink_Destroy(&id);
}

// A sync on a stopped link drains both queues as a running one does: what was queued
// for the module meanwhile is stale once the link is back in step.
TEST(LinkEngineFaults, SyncOnAStoppedLinkStillDrains) {
    ScriptedModule module(Transport::Tcp);
    aLinkRef id = open(module, Transport::Tcp);
    ASSERT_NE(0u, id);
    ASSERT_EQ(aErrNone, aLink_Stop(id));
    put(id, 4, {0x77});
    EXPECT_EQ(aErrNotReady, aLink_Sync(id));
    ASSERT_EQ(aErrNone, aLink_Start(id));
    ASSERT_TRUE(module.awaitCount(kForceRouteOn, 2));
    put(id, 4, {0x78});
    ASSERT_TRUE(module.awaitCount({4, 1, 0x78}, 1));
    EXPECT_EQ(0u, module.count({4, 1, 0x77}));
    aLink_Destroy(&id);
}

// A polled caller's stream (no wait) over a socket pair; the test plays the module.
struct PolledPair {
    int fds[2] = {-1, -1};
    PolledPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~PolledPair() {
        close(fds[0]);
        close(fds[1]);
    }
    static aErr get(uint8_t* byte, void* ref) {
        ssize_t n = recv(static_cast<PolledPair*>(ref)->fds[0], byte, 1, MSG_DONTWAIT);
        return n == 1 ? aErrNone : aErrNotReady;
    }
    static aErr write(const uint8_t* data, size_t length, void* ref) {
        ssize_t n = send(static_cast<PolledPair*>(ref)->fds[0], data, length, MSG_NOSIGNAL);
        return n == ssize_t(length) ? aErrNone : aErrIO;
    }
    static aErr putByte(uint8_t b, void* ref) { return write(&b, 1, ref); }
    // Counts the magic requests the host sent (bare images: 0xAD, 0) until the time-out.
    size_t magicWithin(int ms, size_t* seen) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            struct pollfd p = {fds[1], POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            uint8_t buf[256];
            ssize_t n = read(fds[1], buf, sizeof buf);
            for (ssize_t i = 0; i < n; i++)
                if (buf[i] == 0xAD) ++*seen; // no other byte the host sends here is 0xAD
        }
        return *seen;
    }
};

// A module that answers a handshake slowly, byte by byte, is still answering: the quiet
// that repeats a handshake is counted from its last byte, on polled streams too. The bytes
// come 20 ms apart, well inside the 50 ms of quiet; an attempt in which this machine held
// the test back until a gap reached 40 ms proves nothing, and is made again.
TEST(LinkEngineFaults, ASlowAnswerIsNotQuietOnAPolledStream) {
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; attempt++) {
        SCOPED_TRACE(attempt);
        PolledPair pair;
        const aStreamProcs procs = {
            PolledPair::get, PolledPair::putByte, PolledPair::write, nullptr, nullptr, nullptr,
            nullptr};
        aLinkRef id = aLink_Create(streamOf(&procs, &pair));
        ASSERT_NE(0u, id);
        size_t magic = 0;
        pair.magicWithin(50, &magic); // the start's force route
        ASSERT_EQ(0u, magic);
        auto sync = std::async(std::launch::async, [id] { return aLink_Sync(id); });
        auto until = Clock::now() + std::chrono::seconds(5);
        while (magic < 6 && Clock::now() < until)
            pair.magicWithin(5, &magic);
        ASSERT_EQ(6u, magic);
        bool paced = true;
        auto last = Clock::now();
        for (uint8_t b : {4, 0, 4, 0}) {
            aTime_MSSleep(20);
            auto now = Clock::now();
            paced = paced && now - last < std::chrono::milliseconds(40);
            last = now;
            ASSERT_EQ(1, send(pair.fds[1], &b, 1, MSG_NOSIGNAL));
        }
        aErr synced = sync.get();
        size_t seen = pair.magicWithin(100, &magic);
        aLink_Destroy(&id);
        if (!paced) continue;
        judged = true;
        EXPECT_EQ(aErrNone, synced);
        EXPECT_EQ(6u, seen) << "the handshake was repeated mid-answer";
    }
    EXPECT_TRUE(judged) << "no attempt could pace its answer";
}

// ---- Waiting callers at the edges ------------------------------------------------------

// A caller's stream whose every read fails at once, as a socket that gave up or a port
// that hung up does, while its wait keeps saying "readable". It counts the reads.
// Until it fails it is a quiet stream.
struct FailingStream {
    std::atomic<bool> failing{false};
    std::atomic<int> gets{0};
    static aErr get(uint8_t*, void* ref) {
        auto* s = static_cast<FailingStream*>(ref);
        if (!s->failing) return aErrNotReady;
        s->gets++;
        return aErrIO;
    }
    static aErr write(const uint8_t*, size_t, void*) { return aErrNone; }
    static aErr putByte(uint8_t, void*) { return aErrNone; }
    static aErr wait(uint32_t timeoutMs, void* ref) {
        if (static_cast<FailingStream*>(ref)->failing) return aErrNone;
        aTime_MSSleep(std::min<uint32_t>(timeoutMs, 5));
        return aErrTimeout;
    }
};

// A failed read is no work done: a caller waiting on such a stream sleeps until something
// changes instead of reading again at once, over and over.
TEST(LinkEngineCallers, AFailedStreamIsNotReadInALoop) {
    FailingStream failing;
    const aStreamProcs procs = {FailingStream::get,
                                FailingStream::putByte,
                                FailingStream::write,
                                nullptr,
                                FailingStream::wait,
                                nullptr,
                                nullptr};
    aLinkRef id = aLink_Create(streamOf(&procs, &failing));
    ASSERT_NE(0u, id);
    failing.failing = true;
    ASSERT_TRUE(awaitStatus(id, LINK_IO_ERROR));
    int before = failing.gets;
    EXPECT_EQ(nullptr, aLink_AwaitPacket(id, 300));
    // The reader thread retries after a pause; a few reads, not thousands.
    EXPECT_LT(failing.gets - before, 50);
    aLink_Destroy(&id);
}

// A stop and a start while a caller waits: the link reads again, and the caller gets what
// arrives after the start, not a later caller.
TEST(LinkEngineCallers, AWaitingCallerHearsALinkStartedAgain) {
    ScriptedModule module(Transport::Tcp);
    aLinkRef id = open(module, Transport::Tcp);
    ASSERT_NE(0u, id);
    auto waiting = std::async(std::launch::async, [id] { return aLink_AwaitPacket(id, 4000); });
    aTime_MSSleep(50); // the caller waits by now
    ASSERT_EQ(aErrNone, aLink_Stop(id));
    ASSERT_EQ(aErrNone, aLink_Start(id));
    ASSERT_TRUE(module.awaitCount(kForceRouteOn, 2));
    module.sendPacket(4, {0x31, 1});
    aPacket* p = waiting.get();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((Bytes{4, 2, 0x31, 1}), imageOf(p));
    aPacket_Destroy(&p);
    aLink_Destroy(&id);
}

// Filters run on the reader thread alone, never on a caller's that waits meanwhile: a
// caller may hold a lock of its own that a filter takes.
TEST_P(LinkEngine, UserFiltersRunOnTheReaderThreadOnly) {
    aLinkRef id = open(module, GetParam());
    ASSERT_NE(0u, id);
    struct Seen {
        std::mutex m;
        std::vector<std::thread::id> threads;
    } seen;
    auto filter = [](const aPacket* p, void* ref) {
        auto* s = static_cast<Seen*>(ref);
        std::lock_guard<std::mutex> g(s->m);
        s->threads.push_back(std::this_thread::get_id());
        return p->dataSize > 0 && p->data[0] == 0x20;
    };
    ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(id, filter, &seen));
    std::thread::id caller;
    auto waiting = std::async(std::launch::async, [&] {
        caller = std::this_thread::get_id();
        return aLink_AwaitPacket(id, 5000);
    });
    for (int i = 0; i < 5; i++) {
        aTime_MSSleep(20); // the caller waits by now
        module.sendPacket(4, {0x20, uint8_t(i)});
    }
    module.sendPacket(4, {0x21, 9});
    aPacket* p = waiting.get();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((Bytes{4, 2, 0x21, 9}), imageOf(p));
    aPacket_Destroy(&p);
    aLink_Destroy(&id);
    ASSERT_EQ(6u, seen.threads.size());
    for (std::thread::id t : seen.threads)
        EXPECT_NE(caller, t);
}

// A packet nobody waits for is read as soon as it arrives, even right after a caller's
// exchange: here a heartbeat that came in the same segment as the caller's reply is
// answered before the caller's next request, 15 ms later.
TEST(LinkEngineCallers, TrafficNobodyWaitsForIsReadBetweenExchanges) {
    ScriptedModule module(Transport::Tcp);
    aLinkRef id = open(module, Transport::Tcp);
    ASSERT_NE(0u, id);
    const Bytes request = {4, 2, 0x55, 0x66};
    const Bytes heartbeatAnswer = {4, 2, 0, 3};
    auto reply = [](const aPacket* p, void*) { return p->dataSize == 2 && p->data[0] == 0x56; };
    int answeredFirst = 0;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        module.clearReceived();
        put(id, 4, {0x55, 0x66});
        auto waiting = std::async(std::launch::async,
                                  [&] { return aLink_AwaitFirst(id, reply, nullptr, 5000); });
        ASSERT_TRUE(module.awaitCount(request, 1));
        module.sendRaw({4, 2, 0x56, uint8_t(round), 4, 2, 0, 1}); // the reply, a heartbeat
        aPacket* p = waiting.get();
        ASSERT_NE(nullptr, p);
        aPacket_Destroy(&p);
        aTime_MSSleep(15);
        put(id, 4, {0x55, 0x66});
        ASSERT_TRUE(module.awaitCount(heartbeatAnswer, 1));
        std::vector<Bytes> got = module.received();
        auto answer = std::find(got.begin(), got.end(), heartbeatAnswer);
        auto next =
            std::find(std::next(std::find(got.begin(), got.end(), request)), got.end(), request);
        if (answer < next) answeredFirst++;
        ASSERT_TRUE(module.awaitCount(request, 2));
    }
    // A machine too busy to run the reader within 15 ms may lose a round; not every one.
    EXPECT_GT(answeredFirst, kRounds / 2);
    aLink_Destroy(&id);
}

// Start, reset and stop racing the last destroy of the same id: under the sanitizers
// none may reach a released stream or record.
TEST(LinkEngineFaults, StartResetAndDestroyRaceSafely) {
    ScriptedModule module(Transport::Tcp);
    for (int round = 0; round < 15; round++) {
        SCOPED_TRACE(round);
        aLinkRef id = open(module, Transport::Tcp);
        ASSERT_NE(0u, id);
        std::atomic<bool> go{false}, done{false};
        std::vector<std::thread> racers;
        // Two resets, so one of them is usually waiting for the control lock, holding
        // the record, when the destroy comes.
        for (int t = 0; t < 4; t++)
            racers.emplace_back([&, id, t] {
                while (!go)
                    std::this_thread::yield();
                while (!done) {
                    if (t <= 1) aLink_Reset(id);
                    if (t == 2) aLink_Start(id);
                    if (t == 3) aLink_Stop(id);
                }
            });
        go = true;
        aTime_MSSleep(uint32_t(100 + round % 4 * 50)); // several turns each, then the destroy
        aLinkRef gone = id;
        EXPECT_EQ(aErrNone, aLink_Destroy(&gone));
        done = true;
        for (std::thread& r : racers)
            r.join();
        EXPECT_EQ(LINK_NO_STREAM, aLink_GetStatus(id));
        EXPECT_EQ(aErrParam, aLink_Start(id));
    }
}

} // namespace
