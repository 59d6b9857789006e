// bench_link - a UEI round trip through a Link beside a raw socket ping-pong to the same
// module, the CPU and wake-ups an idle open link costs (on TCP; on USB with --idle-usb),
// byte-to-queue latency (idle, and while a caller exchanges), pooled against plain writes. Prints
// medians of several runs. The round trips run twice: on whatever CPUs the scheduler picks, and
// with every thread pinned to CPU 0 (as `taskset -c 0` would).
#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "ScriptedModule.h"
#include "aLink.h"
#include "aLinkShare.h"
#include "aTime.h"

using namespace Pelmora::Corvane;
using testsupport::Bytes;
using testsupport::ScriptedModule;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

linkSpec tcpSpec(const ScriptedModule& m) {
    linkSpec s = {};
    s.type = TCPIP;
    s.serialNumber = m.serial();
    s.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    s.t.ip.ipPort = m.port();
    return s;
}

// A Link to the module: direct on the link engine, or shared through the in-process link
// server as a Link is by default.
std::unique_ptr<Link> openLink(ScriptedModule& m, bool shared) {
    auto link = std::make_unique<Link>(tcpSpec(m), "Link");
    aLoomConfig config;
    link->getConfig(&config);
    config.enabled = shared ? 1 : 0;
    link->setConfig(config);
    if (link->connect() != aErrNone) {
        fprintf(stderr, "connect failed\n");
        exit(1);
    }
    return link;
}

// Adds the microseconds of n UEI gets through the link to t.
void linkRoundTrips(Link& link, int n, std::vector<double>& t) {
    uei get;
    get.module = 4;
    get.command = 3;
    get.option = 0x48;
    get.specifier = 0x20;
    for (int i = 0; i < n; i++) {
        auto t0 = Clock::now();
        uei reply;
        link.sendUEI(get);
        if (link.receiveUEI(4, 3, 8, 0, &reply) != aErrNone) {
            fprintf(stderr, "no reply\n");
            exit(1);
        }
        t.push_back(micros(Clock::now() - t0));
    }
}

// A bare blocking socket to the module: the floor.
int rawSocket(ScriptedModule& m) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) exit(1);
    return s;
}

// Adds the microseconds of n exchanges of the same bytes over the bare socket to t.
void rawRoundTrips(int s, int n, std::vector<double>& t) {
    const uint8_t request[5] = {4, 3, 3, 0x48, 0x20};
    for (int i = 0; i < n; i++) {
        auto t0 = Clock::now();
        if (send(s, request, sizeof request, 0) != ssize_t(sizeof request)) exit(1);
        uint8_t reply[6];
        size_t got = 0;
        while (got < sizeof reply) {
            ssize_t r = recv(s, reply + got, sizeof reply - got, 0);
            if (r <= 0) exit(1);
            got += size_t(r);
        }
        t.push_back(micros(Clock::now() - t0));
    }
}

double cpuSeconds(unsigned long long* runs, bool withSelf);

// Pinning the calling thread before the modules and the link start pins all their threads.
// A module serves one connection at a time, so the Link and the bare socket each have one,
// alike. Each run alternates blocks of Link and socket exchanges: on a VM the scheduler's
// placement of the two threads of an exchange swings a round trip between a few and tens
// of microseconds, and the two must meet the same swings to be compared.
void roundTrips(bool pinned) {
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            perror("sched_setaffinity");
            return;
        }
    }
    {
        ScriptedModule forLink(ScriptedModule::Transport::Tcp),
            forRaw(ScriptedModule::Transport::Tcp);
        forLink.setValue(3, 8, 0, {0x13});
        forRaw.setValue(3, 8, 0, {0x13});
        std::vector<double> ratios, links, raws;
        // Times a thread of this process was put on a CPU (the module's threads included),
        // over the Link's and over the bare socket's blocks.
        unsigned long long linkRuns = 0, rawRuns = 0;
        for (int run = 0; run < 9; run++) {
            std::unique_ptr<Link> link = openLink(forLink, false);
            int raw = rawSocket(forRaw);
            std::vector<double> viaLink, bare;
            for (int block = 0; block < 10; block++) {
                unsigned long long r0 = 0, r1 = 0, r2 = 0;
                cpuSeconds(&r0, true);
                linkRoundTrips(*link, 200, viaLink);
                cpuSeconds(&r1, true);
                rawRoundTrips(raw, 200, bare);
                cpuSeconds(&r2, true);
                linkRuns += r1 - r0;
                rawRuns += r2 - r1;
            }
            close(raw);
            double l = median(viaLink), r = median(bare);
            ratios.push_back(l / r);
            links.push_back(l);
            raws.push_back(r);
            printf("  run %d: Link %.1f us, raw socket %.1f us, ratio %.3f\n", run + 1, l, r,
                   l / r);
        }
        printf("UEI round trip %s: Link median %.1f us, raw median %.1f us (ratio %.3f), "
               "ratio Link/raw per run median %.3f, highest %.3f (goals: pinned <= 1.15, unpinned "
               "<= 1.5 in every run)\n",
               pinned ? "pinned to CPU 0" : "unpinned", median(links), median(raws),
               median(links) / median(raws), median(ratios),
               *std::max_element(ratios.begin(), ratios.end()));
        printf("  threads put on a CPU per exchange: Link %.2f, raw socket %.2f\n",
               double(linkRuns) / (9 * 10 * 200), double(rawRuns) / (9 * 10 * 200));
        std::vector<double> shared;
        linkRoundTrips(*openLink(forLink, true), 2000, shared);
        printf("  for comparison, a Link shared through its link server (the default): %.1f us\n",
               median(shared));
    }
    sched_setaffinity(0, sizeof before, &before);
}

// The time this process's threads spent on a CPU, from the scheduler's own accounts: the
// usage counters are sampled at the timer tick, and a thread that wakes on a timer is
// often running just then, so they overstate a link that mostly sleeps.
// The scheduler's count of the times each thread was put on a CPU gives its wake-ups.
double cpuSeconds(unsigned long long* runs, bool withSelf) {
    double total = 0;
    if (runs) *runs = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    // The calling thread is the benchmark's: its long sleep wakes once a second.
    std::string self = std::to_string(gettid());
    while (dirent* t = readdir(tasks)) {
        if (t->d_name[0] == '.' || (!withSelf && self == t->d_name)) continue;
        std::string path = std::string("/proc/self/task/") + t->d_name + "/schedstat";
        if (FILE* f = fopen(path.c_str(), "r")) {
            unsigned long long ns = 0, waited = 0, slices = 0;
            if (fscanf(f, "%llu %llu %llu", &ns, &waited, &slices) == 3) {
                total += double(ns) / 1e9;
                if (runs) *runs += slices;
            }
            fclose(f);
        }
    }
    closedir(tasks);
    return total;
}

// An open link left idle: its CPU and wake-ups over the seconds, from the scheduler's
// accounts. The module lives in another process, so this process's CPU is the link's alone.
void measureIdle(int seconds, const char* what) {
    aTime_MSSleep(100); // past the start's own traffic
    unsigned long long runsBefore = 0, runsAfter = 0;
    double before = cpuSeconds(&runsBefore, false);
    auto t0 = Clock::now();
    aTime_MSSleep(uint64_t(seconds) * 1000);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double used = cpuSeconds(&runsAfter, false) - before;
    double wakes = double(runsAfter - runsBefore) / wall;
    printf("idle open %s link over %.1f s: %.4f s CPU = %.3f %% of one core (goal <= 0.1 %%), "
           "%.1f wake-ups a second (goal <= 2)\n",
           what, wall, used, 100.0 * used / wall, wakes);
}

void idleCpu(int seconds) {
    int portPipe[2], donePipe[2];
    if (pipe(portPipe) != 0 || pipe(donePipe) != 0) exit(1);
    pid_t child = fork();
    if (child == 0) {
        ScriptedModule m(ScriptedModule::Transport::Tcp);
        uint16_t port = m.port();
        if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
        uint8_t b;
        while (read(donePipe[0], &b, 1) < 0) {
        }
        _exit(0);
    }
    uint16_t port = 0;
    if (read(portPipe[0], &port, sizeof port) != sizeof port) exit(1);
    aLinkRef id = aLink_CreateTCPIP(0x1D1E, htonl(INADDR_LOOPBACK), port);
    if (!id) exit(1);
    measureIdle(seconds, "TCP");
    aLink_Destroy(&id);
    if (write(donePipe[1], "x", 1) != 1) {
    }
    waitpid(child, nullptr, 0);
}

struct Arrival {
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point queued;
    bool seen = false;
};

// From just before the module's send to the reader handing the packet to the queue.
void byteToQueue() {
    ScriptedModule m(ScriptedModule::Transport::Tcp);
    aLinkRef id = aLink_CreateTCPIP(m.serial(), htonl(INADDR_LOOPBACK), m.port());
    Arrival a;
    aLink_InstallUserPacketFilter(
        id,
        [](const aPacket*, void* ref) {
            auto* a = static_cast<Arrival*>(ref);
            std::lock_guard<std::mutex> g(a->m);
            a->queued = Clock::now();
            a->seen = true;
            a->cv.notify_all();
            return true;
        },
        &a);
    std::vector<double> t;
    for (int i = 0; i < 1000; i++) {
        aTime_MSSleep(2); // an idle link: the reader is asleep in its wait
        auto t0 = Clock::now();
        m.sendPacket(4, {0x20, uint8_t(i)});
        std::unique_lock<std::mutex> g(a.m);
        a.cv.wait_for(g, std::chrono::seconds(2), [&] { return a.seen; });
        if (!a.seen) exit(1);
        a.seen = false;
        t.push_back(micros(a.queued - t0));
    }
    printf("byte arrival to packet queued: median %.1f us, 99th percentile %.1f us\n", median(t),
           percentile(t, 0.99));
    aLink_Destroy(&id);
}

// A packet nobody waits for, arriving while another thread exchanges a request and its
// reply every 15 ms: from just before the module's send until the packet is in the queue,
// as a thread looking every 20 us sees it.
void unawaitedWhileExchanging() {
    ScriptedModule m(ScriptedModule::Transport::Tcp);
    m.setValue(3, 8, 0, {0x13});
    aLinkRef id = aLink_CreateTCPIP(m.serial(), htonl(INADDR_LOOPBACK), m.port());
    std::atomic<bool> done{false};
    std::thread exchanger([&] {
        const uint8_t get[3] = {3, 0x48, 0};
        aPacket* request = aPacket_CreateWithData(4, 3, get);
        auto reply = [](const aPacket* p, void*) { return p->dataSize >= 3 && p->data[0] == 3; };
        while (!done) {
            aLink_PutPacket(id, request);
            aPacket* r = aLink_AwaitFirst(id, reply, nullptr, 1000);
            aPacket_Destroy(&r);
            aTime_MSSleep(15);
        }
        aPacket_Destroy(&request);
    });
    auto unawaited = [](const aPacket* p, void*) { return p->dataSize == 2 && p->data[0] == 0x21; };
    std::vector<double> t;
    for (int i = 0; i < 300; i++) {
        aTime_MSSleep(uint32_t(1 + i % 7)); // a different moment of the exchange each time
        auto t0 = Clock::now();
        m.sendPacket(4, {0x21, uint8_t(i)});
        aPacket* p = nullptr;
        while (!(p = aLink_GetFirst(id, unawaited, nullptr)) &&
               Clock::now() - t0 < std::chrono::seconds(2))
            usleep(20);
        if (!p) exit(1);
        t.push_back(micros(Clock::now() - t0));
        aPacket_Destroy(&p);
    }
    done = true;
    exchanger.join();
    printf("unawaited packet queued while a caller exchanges every 15 ms: median %.1f us, "
           "99th percentile %.1f us (goal <= 1000)\n",
           median(t), percentile(t, 0.99));
    aLink_Destroy(&id);
}

// Milliseconds from the first put until the module holds all 1000 packets.
double burst(bool pooled) {
    ScriptedModule m(ScriptedModule::Transport::Tcp);
    aLinkRef id = aLink_CreateTCPIP(m.serial(), htonl(INADDR_LOOPBACK), m.port());
    aLink_EnablePooledPackets(id, pooled);
    m.awaitCount({0xAF, 1, 1}, 1);
    size_t base = m.received().size();
    Bytes data(28, 0x5A);
    aPacket* p = aPacket_CreateWithData(6, 28, data.data());
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; i++)
        aLink_PutPacket(id, p);
    bool all = m.awaitReceived(
        [&](const std::vector<Bytes>& got) { return got.size() >= base + 1000; }, 20000);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    aPacket_Destroy(&p);
    aLink_Destroy(&id);
    if (!all) {
        fprintf(stderr, "burst incomplete\n");
        exit(1);
    }
    return ms;
}

void pooledWrites() {
    std::vector<double> pooled, plain;
    for (int run = 0; run < 5; run++) {
        plain.push_back(burst(false));
        pooled.push_back(burst(true));
    }
    printf("1000 packets of 30 bytes: unpooled median %.2f ms, pooled median %.2f ms (%.1fx)\n",
           median(plain), median(pooled), median(plain) / median(pooled));
}

} // namespace

int main(int argc, char** argv) {
    // The idle figures alone for a module on USB, which corvane-sim emulates for the
    // command it runs: corvane-sim --config FILE -- bench_link --idle-usb SERIAL [SECONDS]
    if (argc > 2 && std::string(argv[1]) == "--idle-usb") {
        aLinkRef id = aLink_CreateUSB(uint32_t(strtoul(argv[2], nullptr, 16)));
        if (!id) {
            fprintf(stderr, "no link to the module on USB\n");
            return 1;
        }
        measureIdle(argc > 3 ? atoi(argv[3]) : 10, "USB");
        aLink_Destroy(&id);
        return 0;
    }
    int idleSeconds = argc > 1 ? atoi(argv[1]) : 10;
    // First, while this process has no other threads to carry into the fork.
    idleCpu(idleSeconds);
    byteToQueue();
    unawaitedWhileExchanging();
    roundTrips(false);
    roundTrips(true);
    pooledWrites();
    return 0;
}
