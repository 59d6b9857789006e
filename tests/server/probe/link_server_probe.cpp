// link_server_probe - a program sharing a module through a link server, as the tests need one
//
//   link_server_probe share SERIAL ADDR:PORT ROUNDS   opens the module on TCP/IP with the
//                                                    default link settings (a server in
//                                                    this process), works with it, then
//                                                    keeps serving until SIGTERM or SIGINT
//   link_server_probe share SERIAL - ROUNDS          finds the module through the server
//                                                    another process runs, then works
//   link_server_probe hold PORT                      holds a client link to the server on
//                                                    127.0.0.1:PORT until ended
//   link_server_probe load PORT COUNT ID             COUNT echo requests with unique
//                                                    payloads through the server
//   link_server_probe flood PORT COUNT ID            COUNT echo requests sent as fast as the
//                                                    link takes them, no reply awaited; then
//                                                    it leaves without closing its link
//   link_server_probe discover IFADDR                lists the link servers found
//   link_server_probe secure ADDR:PORT KEY PAIR COUNT  COUNT echo requests through the
//                                                    server at ADDR:PORT, authenticating
//                                                    with the key pair in the file PAIR to
//                                                    the server whose public key is KEY
//
// Lines on standard output: "connected", "holding", then one result line per mode.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "aCurve.h"
#include "aDiscovery.h"

using namespace Pelmora::Corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kEcho = 23;
constexpr uint8_t kModel = 19;

linkSpec serverSpec(uint16_t port) {
    linkSpec s = {};
    s.type = ALOOM;
    s.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    s.t.ip.ipPort = port;
    return s;
}

// Echo of a payload through the link: 0 the right reply, 1 none, 2 someone else's,
// 3 one of ours out of order. With late, a reply of ours to an earlier request whose wait
// ran out (a loaded machine can hold a reply past it) is counted there and skipped.
int echo(Link& link, uint8_t address, uint8_t id, uint32_t seq, int* late = nullptr) {
    uint8_t payload[6] = {
        id, uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq), 0x5A};
    if (link.sendPacket(address, kEcho, sizeof payload, payload) != aErrNone) return 1;
    for (uint32_t skipped = 0; skipped <= seq; skipped++) {
        uint8_t match[1] = {kEcho}, length = 1, reply[28] = {};
        if (link.receivePacket(address, match, &length, reply) != aErrNone) return 1;
        if (length != 7 || reply[1] != id) return 2;
        if (memcmp(reply + 1, payload, sizeof payload) == 0) return 0;
        uint32_t got = uint32_t(reply[2]) << 24 | uint32_t(reply[3]) << 16 |
                       uint32_t(reply[4]) << 8 | reply[5];
        if (!late || reply[6] != 0x5A || got >= seq) return 3;
        ++*late;
    }
    return 3;
}

// When the round's step began: a failure says how long it took, which tells a reply that
// never came from a wait that ended early.
Clock::time_point gStepStart;

int failed(int round, const char* step, int how) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gStepStart);
    fprintf(stderr, "probe %d round %d: %s failed %d after %lld ms\n", int(getpid()), round, step,
            how, static_cast<long long>(ms.count()));
    return 1;
}

int share(uint32_t serial, const char* where, int rounds) {
    // The server lives in this process, so the others lose the module when it ends: it
    // ends when told, not when its own work is done. The signals are blocked before any
    // thread starts, so every thread inherits the mask and only the wait below takes them.
    bool serving = strcmp(where, "-") != 0;
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    if (serving) pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    Module module(2, kModel);
    aErr err;
    if (serving) {
        std::string w = where;
        size_t colon = w.rfind(':');
        linkSpec s = {};
        s.type = TCPIP;
        s.serialNumber = serial;
        inet_pton(AF_INET, w.substr(0, colon).c_str(), &s.t.ip.ipAddress);
        s.t.ip.ipPort = uint32_t(atoi(w.c_str() + colon + 1));
        err = module.connectFromSpec(s);
    } else {
        // No module discovery answers here: the fallback finds the other process's server.
        err = module.discoverAndConnect(TCPIP, serial);
    }
    if (err != aErrNone) {
        printf("connect failed %d\n", int(err));
        return 1;
    }
    linkSpec spec = {};
    module.getLinkSpecifier(&spec);
    printf("connected type %u\n", spec.type);
    fflush(stdout);
    SystemClass system;
    system.init(&module, 0);
    int errors = 0;
    uint8_t id = uint8_t(getpid());
    for (int i = 0; i < rounds; i++) {
        // A name longer than one packet travels as a set-bytes run: runs of two programs
        // interleaving at the module would be refused out of sequence.
        char name[64];
        int n = snprintf(name, sizeof name, "probe %d round %d of a shared module", getpid(), i);
        uint8_t model = 0;
        uint32_t got = 0;
        // Each failure says which step and how, on standard error, for the test's message.
        gStepStart = Clock::now();
        aErr e = system.setName(reinterpret_cast<uint8_t*>(name), size_t(n));
        if (e != aErrNone) errors += failed(i, "setName", int(e));
        gStepStart = Clock::now();
        e = system.getModel(&model);
        if (e != aErrNone || model != kModel) errors += failed(i, "getModel", e ? int(e) : -model);
        gStepStart = Clock::now();
        e = system.getSerialNumber(&got);
        if (e != aErrNone || got != serial) errors += failed(i, "getSerialNumber", int(e));
        gStepStart = Clock::now();
        int echoed = echo(*module.getLink(), module.getModuleAddress(), id, uint32_t(i));
        if (echoed != 0) errors += failed(i, "echo", echoed);
    }
    printf("done rounds %d errors %d\n", rounds, errors);
    fflush(stdout);
    int taken = 0;
    if (serving) sigwait(&ending, &taken);
    return errors == 0 ? 0 : 1;
}

int hold(uint16_t port) {
    Link link(serverSpec(port), "probe");
    if (link.connect() != aErrNone) return 1;
    printf("holding\n");
    fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

long residentKb() {
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int exchange(Link& link, int count, uint8_t id) {
    uint8_t address = 0;
    if (link.connect() != aErrNone || link.getModuleAddress(&address) != aErrNone) {
        printf("connect failed\n");
        return 1;
    }
    int unanswered = 0, late = 0, misrouted = 0, disorder = 0;
    auto start = Clock::now();
    for (int i = 0; i < count; i++) {
        switch (echo(link, address, id, uint32_t(i), &late)) {
        case 1:
            unanswered++;
            break;
        case 2:
            misrouted++;
            break;
        case 3:
            disorder++;
            break;
        }
    }
    // A request whose reply came after its wait is late, not lost.
    int lost = unanswered - late;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("load %u sent %d lost %d misrouted %d disorder %d seconds %.3f rss %ld late %d\n", id,
           count, lost, misrouted, disorder, seconds, residentKb(), late);
    return lost + misrouted + disorder == 0 ? 0 : 1;
}

int load(uint16_t port, int count, uint8_t id) {
    Link link(serverSpec(port), "probe");
    return exchange(link, count, id);
}

// A client that floods and vanishes: the server must bound what it keeps for it and
// must not hand its replies to anyone else.
int flood(uint16_t port, int count, uint8_t id) {
    Link link(serverSpec(port), "probe");
    uint8_t address = 0;
    if (link.connect() != aErrNone || link.getModuleAddress(&address) != aErrNone) {
        printf("connect failed\n");
        return 1;
    }
    int sent = 0;
    for (int i = 0; i < count; i++) {
        uint8_t payload[6] = {id,  uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i),
                              0xA5};
        if (link.sendPacket(address, kEcho, sizeof payload, payload) == aErrNone) sent++;
    }
    printf("flood %u sent %d\n", id, sent);
    fflush(stdout);
    _exit(0); // no goodbye: the server learns it from the silence
}

int secure(const std::string& where, const char* serverKey, const char* pairFile, int count) {
    linkSpec spec = serverSpec(0);
    size_t colon = where.rfind(':');
    if (colon == std::string::npos ||
        inet_pton(AF_INET, where.substr(0, colon).c_str(), &spec.t.ip.ipAddress) != 1)
        return 2;
    spec.t.ip.ipPort = uint32_t(atoi(where.c_str() + colon + 1));
    std::string publicKey, secretKey, why;
    if (!aCurve_ReadKeyPair(pairFile, &publicKey, &secretKey, &why)) {
        printf("keys %s\n", why.c_str());
        return 2;
    }
    Link link(spec, "probe");
    aLoomConfig config;
    link.getConfig(&config);
    snprintf(config.keys.serverPublic, sizeof config.keys.serverPublic, "%s", serverKey);
    snprintf(config.keys.publicKey, sizeof config.keys.publicKey, "%s", publicKey.c_str());
    snprintf(config.keys.secretKey, sizeof config.keys.secretKey, "%s", secretKey.c_str());
    link.setConfig(config);
    return exchange(link, count, uint8_t(getpid()));
}

bool print(const linkSpec* spec, bool* found, void*) {
    char ip[INET_ADDRSTRLEN] = {};
    aDiscovery_ConvertIPv4Interface(spec->t.ip.ipAddress, ip, sizeof ip);
    printf("server type %u serial %08X model %u at %s:%u\n", spec->type, spec->serialNumber,
           spec->model, ip, spec->t.ip.ipPort);
    *found = true;
    return true;
}

int discover(const char* iface) {
    in_addr a = {};
    if (inet_pton(AF_INET, iface, &a) != 1) return 2;
    unsigned n = aDiscovery_EnumerateModules(ALOOM, print, nullptr, a.s_addr);
    printf("found %u\n", n);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "share" && argc == 5)
        return share(uint32_t(strtoul(argv[2], nullptr, 16)), argv[3], atoi(argv[4]));
    if (mode == "hold" && argc == 3) return hold(uint16_t(atoi(argv[2])));
    if (mode == "load" && argc == 5)
        return load(uint16_t(atoi(argv[2])), atoi(argv[3]), uint8_t(atoi(argv[4])));
    if (mode == "flood" && argc == 5)
        return flood(uint16_t(atoi(argv[2])), atoi(argv[3]), uint8_t(atoi(argv[4])));
    if (mode == "discover" && argc == 3) return discover(argv[2]);
    if (mode == "secure" && argc == 6) return secure(argv[2], argv[3], argv[4], atoi(argv[5]));
    fprintf(stderr, "usage: link_server_probe share|hold|load|discover|secure ...\n");
    return 2;
}
