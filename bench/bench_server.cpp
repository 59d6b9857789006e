// bench_server - what sharing a module through a link server costs: the echo round trip
// of a Link with the default settings (which puts a server on its module and takes turns
// with it) and through a client link of another process's server, against the direct link
// in the same run, with a bare ZeroMQ DEALER/ROUTER round trip between two
// processes as the floor of the latter, and the requests per second one server sustains for
// 8 client processes (10,000 requests each, two waves of clients connecting and leaving,
// with the server's memory before and after each wave).
//
// Loopback only, inside a private network namespace it makes for itself (run as root):
// the server answers local discovery on the loopback interface.
#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <czmq.h>

#include "Link.h"
#include "Simulator.h"

using namespace Pelmora::Corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr int kRoundTrips = 2000;
constexpr int kClients = 8;
constexpr int kRequests = 10000;
constexpr int kWaves = 2;

std::string binDir() {
    char path[4096] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? size_t(n) : 0);
    return p.substr(0, p.rfind('/'));
}

double median(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

double medianMicros(Link& link) {
    uint8_t address = 0;
    if (link.getModuleAddress(&address) != aErrNone) return -1;
    std::vector<double> us;
    for (int i = 0; i < kRoundTrips; i++) {
        uint8_t payload[4] = {uint8_t(i), uint8_t(i >> 8), 1, 2};
        auto start = Clock::now();
        link.sendPacket(address, 23, sizeof payload, payload);
        uint8_t match[1] = {23}, length = 1, reply[28];
        if (link.receivePacket(address, match, &length, reply) != aErrNone) return -1;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return median(us);
}

// The other end of the bare round trip: a ROUTER that sends each message back, in a
// process of its own (this program started again), which prints its port.
int zeroMqEcho() {
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    int port = router ? zsock_bind(router, "tcp://127.0.0.1:*") : -1;
    printf("%d\n", port);
    fflush(stdout);
    zsock_set_rcvtimeo(router, 10000);
    for (int i = 0; port > 0 && i < kRoundTrips; i++) {
        zmsg_t* m = zmsg_recv(router);
        if (!m || zmsg_send(&m, router) != 0) break;
    }
    zsock_destroy(&router);
    return 0;
}

// A frame of the size of an echo request to a ROUTER in another process and back.
double bareZeroMqMicros() {
    FILE* echo = popen((binDir() + "/bench_server --zeromq-echo").c_str(), "r");
    int port = 0;
    if (!echo || fscanf(echo, "%d", &port) != 1 || port <= 0) {
        if (echo) pclose(echo);
        return -1;
    }
    zsock_t* dealer = zsock_new(ZMQ_DEALER);
    zsock_set_rcvtimeo(dealer, 5000);
    zsock_connect(dealer, "tcp://127.0.0.1:%d", port);
    std::vector<double> us;
    for (int i = 0; i < kRoundTrips; i++) {
        uint8_t image[8] = {2, 6, 23, uint8_t(i), uint8_t(i >> 8), 1, 2, 0};
        auto start = Clock::now();
        zframe_t* f = zframe_new(image, sizeof image);
        zframe_send(&f, dealer, 0);
        f = zframe_recv(dealer);
        if (!f) break;
        zframe_destroy(&f);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    zsock_destroy(&dealer);
    pclose(echo);
    return us.size() == size_t(kRoundTrips) ? median(us) : -1;
}

long rssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--zeromq-echo") == 0) return zeroMqEcho();
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
        fprintf(stderr, "bench_server: needs a private network namespace (run as root)\n");
        return 1;
    }
    double bare = bareZeroMqMicros();
    Simulator sim;
    SimModuleConfig config;
    config.serial = kSerial;
    SimModule& module = sim.add(config);
    sim.listenTcp(module, "127.0.0.1", 0);
    if (!sim.start().empty()) return 1;
    std::string where;
    for (const auto& e : sim.endpoints())
        if (e.kind == "tcp") where = e.where;
    linkSpec spec = {};
    spec.type = TCPIP;
    spec.serialNumber = kSerial;
    inet_pton(AF_INET, "127.0.0.1", &spec.t.ip.ipAddress);
    spec.t.ip.ipPort = uint32_t(atoi(where.c_str() + where.rfind(':') + 1));

    double direct = 0, served = 0;
    {
        Link link(spec, "direct");
        aLoomConfig c;
        c.enabled = 0;
        link.setConfig(c);
        if (link.connect() != aErrNone) return 1;
        direct = medianMicros(link);
    }
    {
        Link link(spec, "served");
        if (link.connect() != aErrNone) return 1;
        served = medianMicros(link);
    }
    printf("echo round trip, median of %d: direct %.1f us, with its own process's server %.1f "
           "us, ratio %.2f\n",
           kRoundTrips, direct, served, served / direct);
    fflush(stdout);

    // The shared module from now on: one server process, client processes coming and going.
    int fds[2];
    if (pipe(fds) != 0) return 1;
    std::string bin = binDir();
    pid_t server = fork();
    if (server == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execl((bin + "/corvane-link-server").c_str(), "corvane-link-server", "--serial", "40F5849A",
              "--address", where.c_str(), "--local-only", nullptr);
        _exit(127);
    }
    close(fds[1]);
    char ready[128] = {};
    if (read(fds[0], ready, sizeof ready - 1) <= 0) return 1;
    std::string line = ready;
    int port = atoi(line.c_str() + line.find_last_of(' ', line.find_last_not_of("\n")) + 1);
    double remote = -1;
    {
        // The module is served by the other process now: this Link finds that server.
        Link link("remote");
        if (link.discoverAndConnect(TCPIP, kSerial) == aErrNone) remote = medianMicros(link);
    }
    printf("echo round trip, median of %d: through another process's server %.1f us; bare "
           "ZeroMQ DEALER/ROUTER between two processes %.1f us; ratio to bare + direct %.2f, "
           "to direct %.2f\n",
           kRoundTrips, remote, bare, remote / (bare + direct), remote / direct);
    fflush(stdout);
    long before = rssKb(server);
    int failures = remote < 0 || bare < 0 ? 1 : 0;
    for (int wave = 1; wave <= kWaves; wave++) {
        std::vector<FILE*> clients;
        auto start = Clock::now();
        for (int id = 1; id <= kClients; id++) {
            std::string cmd = bin + "/link_server_probe load " + std::to_string(port) + " " +
                              std::to_string(kRequests) + " " + std::to_string(wave * 10 + id);
            clients.push_back(popen(cmd.c_str(), "r"));
        }
        for (FILE* f : clients) {
            char result[256] = {};
            if (!f || !fgets(result, sizeof result, f) ||
                !strstr(result, "lost 0 misrouted 0 disorder 0"))
                failures++;
            printf("  %s", result);
            if (f && pclose(f) != 0) failures++;
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        printf("wave %d: %d clients x %d requests in %.2f s: %.0f requests/s; server RSS %ld kB "
               "(before the first wave %ld kB)\n",
               wave, kClients, kRequests, seconds, kClients * kRequests / seconds, rssKb(server),
               before);
        fflush(stdout);
    }
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    printf("failures %d, server exit %d\n", failures, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return failures == 0 ? 0 : 1;
}
