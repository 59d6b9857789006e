// Simulator - simulated modules served over TCP/IP, pseudo-terminals and UDP discovery
#include "Simulator.h"

#include "SimUtil.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "SimUsb.h"
#include "aAtomicFile.h"
#include "aProtocol.h"
#include "cvusb_driver.h"

namespace {

// Past this, a backlog in Endpoint::out is thrown away rather than grown further.
constexpr size_t kOutMax = 1 << 16;         // bytes held for a host that does not read
constexpr uint16_t kUsbMaxPacket = 512;     // high-speed bulk endpoints
// 200 ms, counted from the restart or unplugLater that set unplugByUs.
constexpr uint64_t kUnplugGraceUs = 200000; // for the host to read a restart's last reply

uint64_t nowUs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void nonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Resets the descriptor to -1, so closing one twice does nothing the second time.
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

} // namespace

// One way a host reaches one module; the tcp flag is true only for Via::Tcp, and each endpoint is
// owned by eps, so its address stays fixed for the receiver lambda in plugUsb.
struct Simulator::Endpoint {
    enum class Via { Tcp, Pty, Usb, Node };
    Via via = Via::Tcp;
    bool tcp = true;
    SimModule* module = nullptr;
    uint32_t bindAddress = 0; // network byte order
    std::string bindText;
    // 0 lets the kernel pick a port; openListener stores the port it got, so a listener reopened
    // after a restart binds that same port.
    uint16_t port = 0;
    int listenFd = -1, connFd = -1;
    // For a pty these come from SimUtil_OpenRawPty and are closed in stop; for a kernel node
    // master is the test bed's descriptor and slaveHold stays -1.
    int master = -1, slaveHold = -1;
    std::string path;
    std::unique_ptr<SimLink> link;
    // Bytes the link produced that still wait to be written to fd(); USB endpoints hand output
    // straight to the device instead.
    std::vector<uint8_t> out;
    // Emulated USB: the device plugged in now, and the host's bytes it took, which
    // arrive on umockdev's thread.
    SimUsbDevice* device = nullptr;
    SimUsbNode* node = nullptr;
    std::mutex inboxLock;
    std::vector<uint8_t> inbox;
    uint64_t unplugByUs = 0; // restarting: unplug once the host read the rest, or by then
    bool later = false;      // on USB only once plugLater says so

    // TCP uses the accepted connection, USB has no descriptor (its input arrives through inbox),
    // and pty and kernel node endpoints use the master.
    int fd() const { return tcp ? connFd : via == Via::Usb ? -1 : master; }
};

Simulator::Simulator() = default;

Simulator::~Simulator() {
    stop();
}

// Each module is held by unique_ptr, so the reference returned stays valid as more modules are
// added.
SimModule& Simulator::add(const SimModuleConfig& config) {
    modules.push_back(std::make_unique<SimModule>(config));
    return *modules.back();
}

// The child-to-router map feeds the "routed" entries of endpoints() and the recursion in dump().
bool Simulator::attach(SimModule& router, SimModule& child) {
    if (!router.attach(&child)) return false;
    routerOf[&child] = &router;
    return true;
}

// Only recorded here; start() parses the address and opens the listener.
void Simulator::listenTcp(SimModule& module, const std::string& address, uint16_t port) {
    auto e = std::make_unique<Endpoint>();
    e->module = &module;
    e->bindText = address;
    e->port = port;
    eps.push_back(std::move(e));
}

void Simulator::openPty(SimModule& module) {
    auto e = std::make_unique<Endpoint>();
    e->via = Endpoint::Via::Pty;
    e->tcp = false;
    e->module = &module;
    eps.push_back(std::move(e));
}

void Simulator::attachUsb(SimModule& module) {
    auto e = std::make_unique<Endpoint>();
    e->via = Endpoint::Via::Usb;
    e->tcp = false;
    e->module = &module;
    eps.push_back(std::move(e));
}

void Simulator::attachKernelNode(SimModule& module) {
    auto e = std::make_unique<Endpoint>();
    e->via = Endpoint::Via::Node;
    e->tcp = false;
    e->module = &module;
    eps.push_back(std::move(e));
}

void Simulator::attachUsbLater(SimModule& module) {
    attachUsb(module);
    eps.back()->later = true;
}

// Only the first endpoint of this module that was added with attachUsbLater and is not plugged in
// is plugged; the byte on the wake pipe makes the loop poll again, so the new link's timers count
// in its next wake-up time.
bool Simulator::plugLater(SimModule& module) {
    std::lock_guard<std::mutex> hold(mutex);
    for (auto& e : eps) {
        if (e->module != &module || !e->later || e->device || !usb) continue;
        e->unplugByUs = 0;
        if (!plugUsb(*e)) return false;
        e->link = newLink(*e, nowUs());
        char b = 0;
        (void)!write(wake[1], &b, 1);
        return true;
    }
    return false;
}

// Every later endpoint of the module that is plugged in gets the link's remaining output queued
// and loses its link; pass() unplugs it once the host has read that output or the grace time runs
// out.
void Simulator::unplugLater(SimModule& module) {
    std::lock_guard<std::mutex> hold(mutex);
    for (auto& e : eps) {
        if (e->module != &module || !e->later || !e->device) continue;
        if (e->link) {
            auto rest = e->link->flush();
            e->device->queue(rest);
        }
        e->link.reset();
        e->unplugByUs = nowUs() + kUnplugGraceUs;
    }
    module.leaveLoader();
    char b = 0;
    (void)!write(wake[1], &b, 1);
}

void Simulator::addAttachment(std::unique_ptr<SimAttachment> attachment) {
    attachments.push_back(std::move(attachment));
}

// Creates the test bed on first use, with the host side in another process.
SimUsbTestbed* Simulator::usbTestbed() {
    if (!usb) usb = std::make_unique<SimUsbTestbed>();
    return usb.get();
}

std::string Simulator::usbRoot() const {
    return usb ? usb->root() : "";
}

bool Simulator::tcpHostConnected(const SimModule& module) const {
    for (auto& e : eps)
        if (e->module == &module && e->tcp && e->connFd >= 0) return true;
    return false;
}

SimUsbDevice* Simulator::usbDevice(const SimModule& module) const {
    for (auto& e : eps)
        if (e->module == &module && e->via == Endpoint::Via::Usb) return e->device;
    return nullptr;
}

// The serial is eight upper-case hex digits, 0x1A2B giving "00001A2B". The inbox is emptied so
// bytes from an earlier plug never reach the new link, and the receiver appends on umockdev's
// thread under inboxLock and then wakes the loop through the pipe, which stop() closes only after
// the test bed is gone.
bool Simulator::plugUsb(Endpoint& e) {
    char serial[16];
    snprintf(serial, sizeof serial, "%08X", e.module->serial());
    e.device = usb->attach({serial, cvusb_VENDOR_ID, e.module->model(), kUsbMaxPacket, true});
    if (!e.device) return false;
    {
        std::lock_guard<std::mutex> g(e.inboxLock);
        e.inbox.clear();
    }
    int wakeFd = wake[1];
    Endpoint* ep = &e;
    e.device->setReceiver([ep, wakeFd](const uint8_t* bytes, size_t length) {
        {
            std::lock_guard<std::mutex> g(ep->inboxLock);
            ep->inbox.insert(ep->inbox.end(), bytes, bytes + length);
        }
        char b = 0;
        (void)!write(wakeFd, &b, 1);
    });
    return true;
}

// Swapping under inboxLock keeps umockdev's thread waiting only briefly; bytes that arrive while
// no link exists are dropped.
void Simulator::takeUsbInput(Endpoint& e, uint64_t now) {
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> g(e.inboxLock);
        bytes.swap(e.inbox);
    }
    if (e.link && !bytes.empty()) e.link->input(bytes.data(), bytes.size(), now);
}

void Simulator::setDiscovery(const std::string& interfaceAddress) {
    discoveryInterface = interfaceAddress;
}

// SO_REUSEADDR lets a restarted module listen again on its old port while earlier connections
// linger; getsockname reads back the port the kernel picked.
bool Simulator::openListener(Endpoint& e) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = e.bindAddress;
    a.sin_port = htons(e.port);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return false;
    }
    nonBlocking(fd);
    e.port = ntohs(a.sin_port);
    e.listenFd = fd;
    return true;
}

// The wake pipe comes first because plugUsb's receivers write to it. A module with appearMs enters
// downUntil, so its endpoints stay closed here and revive() brings them up when that time comes.
// The first failure returns its text, and stop() closes whatever was opened.
std::string Simulator::start() {
    if (running) return "already running";
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return "cannot make a pipe";
    uint64_t startUs = nowUs();
    for (auto& m : modules) {
        // A module plugged in later is away until then, as if restarting.
        if (m->config().appearMs) downUntil[m.get()] = startUs + m->config().appearMs * 1000ull;
        if (m->config().leaveMs) leaveAt[m.get()] = startUs + m->config().leaveMs * 1000ull;
    }
    for (auto& e : eps) {
        bool later = downUntil.count(e->module) != 0;
        if (e->via == Endpoint::Via::Usb || e->via == Endpoint::Via::Node) {
            if (!usb) usb = std::make_unique<SimUsbTestbed>();
            // A test bed error fails the start even when every USB endpoint is plugged later.
            if (!usb->error().empty()) return "cannot emulate USB: " + usb->error();
            if (e->later || later) continue;
            if (e->via == Endpoint::Via::Usb && !plugUsb(*e))
                return "cannot attach an emulated USB device: " + usb->error();
            if (e->via == Endpoint::Via::Node) {
                e->node = usb->attachKernelNode(e->module->serial());
                if (!e->node) return "cannot add a driver node: " + usb->error();
                e->master = e->node->fd();
                nonBlocking(e->master); // a host that does not read must not stall the loop
            }
            e->link = newLink(*e, nowUs());
            continue;
        }
        if (e->tcp) {
            if (inet_pton(AF_INET, e->bindText.c_str(), &e->bindAddress) != 1)
                return "bad listening address " + e->bindText;
            if (later) continue;
            if (!openListener(*e))
                return "cannot listen on " + e->bindText + ":" + std::to_string(e->port) + ": " +
                       strerror(errno);
            continue;
        }
        // A pty is opened even for a module that appears later, so its path can be listed, but it
        // gets no link until revive().
        std::string why = SimUtil_OpenRawPty(e->master, e->slaveHold, e->path);
        if (!why.empty()) return why;
        if (!later) e->link = newLink(*e, nowUs());
    }
    // The socket joins the request group on the given interface and binds the request port on
    // every address; each datagram it receives is handled by answerDiscovery.
    if (!discoveryInterface.empty()) {
        in_addr ifAddr{}, group{};
        if (inet_pton(AF_INET, discoveryInterface.c_str(), &ifAddr) != 1)
            return "bad discovery interface " + discoveryInterface;
        inet_pton(AF_INET, aDISCOVERY_REQUEST_GROUP, &group);
        discoveryFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(discoveryFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(aDISCOVERY_REQUEST_PORT);
        ip_mreq m{};
        m.imr_multiaddr = group;
        m.imr_interface = ifAddr;
        if (bind(discoveryFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            setsockopt(discoveryFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            return "cannot join the discovery group on " + discoveryInterface + ": " +
                   strerror(errno);
        nonBlocking(discoveryFd);
    }
    // Attachments start last, when endpoints and the test bed exist, and the first error among
    // them aborts the start.
    for (auto& a : attachments) {
        std::string error = a->start(*this);
        if (!error.empty()) return error;
    }
    // running is set before the thread starts, so loop() does not find it false and return at
    // once.
    running = true;
    thread = std::thread([this] { loop(); });
    return {};
}

// exchange makes only the first call wake and join the thread, and the byte on the wake pipe ends
// its poll at once. Pending output gets one last non-blocking write, and what does not fit is
// lost.
void Simulator::stop() {
    if (running.exchange(false)) {
        char b = 0;
        (void)!write(wake[1], &b, 1);
        thread.join();
    }
    for (auto& a : attachments)
        a->stop();
    std::lock_guard<std::mutex> hold(mutex);
    for (auto& e : eps) {
        if (e->link && e->fd() >= 0 && !e->out.empty())
            (void)!write(e->fd(), e->out.data(), e->out.size());
        e->link.reset();
        closeFd(e->connFd);
        closeFd(e->listenFd);
        if (e->via == Endpoint::Via::Node) e->master = -1; // the test bed's own
        closeFd(e->master);
        closeFd(e->slaveHold);
        e->device = nullptr;
        e->node = nullptr;
    }
    // The devices go before the wake-up pipe their receivers write to.
    usb.reset();
    closeFd(discoveryFd);
    closeFd(wake[0]);
    closeFd(wake[1]);
}

std::vector<SimEndpointInfo> Simulator::endpoints() const {
    std::vector<SimEndpointInfo> list;
    for (const auto& e : eps) {
        // A module that plugs in later is skipped here; its attachment lists it.
        if (e->later) continue; // its attachment lists it
        uint32_t serial = e->module->originalSerial();
        char node[32];
        snprintf(node, sizeof node, cvusb_KERNEL_NODE_FORMAT, serial);
        if (e->tcp)
            list.push_back({"tcp", serial, e->bindText + ":" + std::to_string(e->port)});
        else if (e->via == Endpoint::Via::Usb)
            list.push_back({"usb", serial, usbRoot()});
        else if (e->via == Endpoint::Via::Node)
            list.push_back({"usb-node", serial, node});
        else
            list.push_back({"serial", serial, e->path});
    }
    // Routed entries name the router and the child's address, e.g. "0000ABCD 5".
    for (const auto& [child, router] : routerOf) {
        char where[32];
        snprintf(where, sizeof where, "%08X %u", router->originalSerial(), child->address());
        list.push_back({"routed", child->originalSerial(), where});
    }
    if (!discoveryInterface.empty()) list.push_back({"discovery", 0, discoveryInterface});
    for (const auto& a : attachments)
        for (const auto& e : a->endpoints())
            list.push_back(e);
    return list;
}

SimModule* Simulator::find(uint32_t originalSerial) {
    for (auto& m : modules)
        if (m->originalSerial() == originalSerial) return m.get();
    return nullptr;
}

// wait_for tests pred at once and again after each notify; the loop notifies after every pass, at
// least once a second, and pred runs under the simulator mutex.
bool Simulator::waitFor(const std::function<bool()>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex);
    return passed.wait_for(hold, std::chrono::milliseconds(timeoutMs), pred);
}

// A pty gets COBS framing; TCP, USB and kernel nodes carry bare bytes.
std::unique_ptr<SimLink> Simulator::newLink(Endpoint& e, uint64_t now) {
    auto link = std::make_unique<SimLink>(
        *e.module, e.via == Endpoint::Via::Pty ? SimFraming::Cobs : SimFraming::Bare, now);
    if (verbose)
        link->setTrace(
            [this](bool out, const SimModule& m, const SimPacket& p) { traceOut(out, m, p); });
    return link;
}

// A line reads like "corvane-sim 0000ABCD > 05 [2] 01 02", with ">" for packets the module sends.
void Simulator::traceOut(bool out, const SimModule& module, const SimPacket& p) {
    char line[160];
    int n = snprintf(line, sizeof line, "corvane-sim %08X %s %02X [%zu]", module.originalSerial(),
                     out ? ">" : "<", p.address, p.data.size());
    for (uint8_t b : p.data)
        n += snprintf(line + n, sizeof line - size_t(n), " %02X", b);
    fprintf(stderr, "%s\n", line);
}

// The earliest of every link event, pending unplug deadline, revival and departure; UINT64_MAX
// when nothing is due.
uint64_t Simulator::nextWakeUs() {
    uint64_t next = UINT64_MAX;
    for (auto& e : eps) {
        if (e->link) next = std::min(next, e->link->nextEventUs());
        if (e->unplugByUs && e->device) next = std::min(next, e->unplugByUs);
    }
    for (auto& [m, until] : downUntil)
        next = std::min(next, until);
    for (auto& [m, at] : leaveAt)
        next = std::min(next, at);
    return next;
}

// The poll set is built under the mutex, but poll runs without it, so plugLater, waitFor and the
// other callers can take the mutex meanwhile; pass then runs under it.
void Simulator::loop() {
    while (running) {
        std::vector<pollfd> fds;
        uint64_t next;
        {
            std::lock_guard<std::mutex> hold(mutex);
            fds.push_back({wake[0], POLLIN, 0});
            if (discoveryFd >= 0) fds.push_back({discoveryFd, POLLIN, 0});
            for (auto& e : eps) {
                if (e->listenFd >= 0) fds.push_back({e->listenFd, POLLIN, 0});
                if (e->fd() >= 0)
                    fds.push_back({e->fd(), short(POLLIN | (e->out.empty() ? 0 : POLLOUT)), 0});
            }
            next = nextWakeUs();
        }
        uint64_t now = nowUs();
        int timeout = 1000;
        if (next != UINT64_MAX)
            timeout = next <= now ? 0 : int(std::min<uint64_t>(1000, (next - now + 999) / 1000));
        poll(fds.data(), fds.size(), timeout);
        {
            std::lock_guard<std::mutex> hold(mutex);
            pass(fds);
        }
        passed.notify_all();
    }
}

// The order within a pass is: drain wakes, answer discovery, take input, tick links and route
// output, let modules leave, write the output and revive.
void Simulator::pass(const std::vector<pollfd>& fds) {
    uint64_t now = nowUs();
    // Hang-up and error count as ready, so readFrom sees the end of file or the error; a
    // descriptor of -1 never is ready.
    auto ready = [&](int fd) {
        for (const auto& p : fds)
            if (p.fd == fd && fd >= 0) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        return false;
    };
    if (ready(wake[0])) {
        char b[64];
        // The pipe is non-blocking, so the loop ends once every wake byte is drained.
        while (read(wake[0], b, sizeof b) > 0) {
        }
    }
    if (ready(discoveryFd)) answerDiscovery();
    for (auto& e : eps) {
        // A host that closed and connects again: see the close before the new connection,
        // or the module would still count as taken and refuse it.
        if (ready(e->fd())) readFrom(*e, e->fd(), now);
        if (ready(e->listenFd)) acceptOn(*e, now);
        if (e->via == Endpoint::Via::Usb) takeUsbInput(*e, now);
    }
    for (auto& e : eps) {
        // The device is pulled once the host has read everything queued, or when the grace time
        // has passed.
        if (e->unplugByUs && e->device && (!e->device->pendingIn() || now >= e->unplugByUs)) {
            usb->detach(e->device);
            e->device = nullptr;
        }
        if (!e->link) continue;
        e->link->tick(now);
        auto bytes = e->link->output(now);
        if (e->device)
            e->device->queue(bytes);
        else
            e->out.insert(e->out.end(), bytes.begin(), bytes.end());
        // When the link reports takeStarted and a dump directory is set, the module's blocks, and
        // those of modules routed through it, are written out.
        if (e->link->takeStarted() && !dumpDir.empty()) dump(*e->module);
        if (e->link->dropped()) restart(e->module, now);
    }
    // A departure fires once: the module leaves, restarts, and since it is then gone, restart()
    // keeps it away for good.
    for (auto it = leaveAt.begin(); it != leaveAt.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        it->first->leave();
        restart(it->first, now);
        it = leaveAt.erase(it);
    }
    for (auto& e : eps) {
        if (e->fd() < 0 || e->out.empty()) continue;
        ssize_t n = write(e->fd(), e->out.data(), e->out.size());
        // A partial write removes only the bytes the kernel took, and the rest waits for POLLOUT.
        if (n > 0) e->out.erase(e->out.begin(), e->out.begin() + n);
        if (e->out.size() > kOutMax) e->out.clear(); // nobody reads: forget the backlog
    }
    revive(now);
}

// The drain loop reads at most 64 times before a pending connection is accepted.
void Simulator::acceptOn(Endpoint& e, uint64_t now) {
    // A host that closes and connects again may send its last bytes just before the close:
    // those and the close come first, or a module that takes one host at a time would turn
    // away the very host that left. (Bounded: a connection that never stops sending stays.)
    for (int reads = 0; reads < 64 && e.connFd >= 0 && readFrom(e, e.connFd, now); reads++) {
    }
    int fd = accept4(e.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Traced, so a test can count how often a host comes back to a module that drops it.
    if (verbose) fprintf(stderr, "corvane-sim %08X accepted\n", e.module->originalSerial());
    // A module takes one host at a time; a busy one (held by another program) none.
    if (e.connFd >= 0 || e.module->faults().busy) {
        close(fd);
        return;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    e.connFd = fd;
    // Output meant for an earlier host never reaches the new one.
    e.out.clear();
    e.link = newLink(e, now);
}

// Returns true only when bytes arrived, so acceptOn's drain stops at end of file, EAGAIN or an
// error. A pty or node master answering EIO while no host holds it also returns false without
// dropping the link.
bool Simulator::readFrom(Endpoint& e, int fd, uint64_t now) {
    uint8_t buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        if (e.link) e.link->input(buffer, size_t(n), now);
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (e.tcp) { // the host went away
        e.link.reset();
        closeFd(e.connFd);
        e.out.clear();
    }
    return false;
}

// The module restarts: every link to it goes, after what it already said has left,
// and it stays away for its restart time.
void Simulator::restart(SimModule* module, uint64_t now) {
    // The output left over goes out once: queued to the USB device with an unplug deadline, or
    // written once without blocking to the descriptor. TCP closes the listener as well, so
    // connections are refused until revive(); a kernel node is hung up but stays.
    for (auto& e : eps) {
        if (e->module != module) continue;
        if (e->link) {
            auto rest = e->link->flush();
            e->out.insert(e->out.end(), rest.begin(), rest.end());
        }
        if (e->device) {
            // Pulled out once the host has read what the module still said.
            e->device->queue(e->out);
            e->unplugByUs = now + kUnplugGraceUs;
        }
        if (e->fd() >= 0 && !e->out.empty()) (void)!write(e->fd(), e->out.data(), e->out.size());
        e->out.clear();
        e->link.reset();
        if (e->tcp) {
            closeFd(e->connFd);
            closeFd(e->listenFd);
        }
        if (e->node) usb->hangUp(e->node);
    }
    // One that left for good never comes back.
    downUntil[module] = module->gone() ? UINT64_MAX : now + uint64_t(module->restartMs()) * 1000;
}

// Each module whose time has come gets its listener reopened on its recorded port, is plugged in
// anew under a new device number, or gets a fresh link for its pty or node.
void Simulator::revive(uint64_t now) {
    for (auto it = downUntil.begin(); it != downUntil.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        for (auto& e : eps) {
            if (e->module != it->first) continue;
            if (e->tcp) {
                if (!openListener(*e))
                    fprintf(stderr, "corvane-sim: cannot listen again on port %u\n", e->port);
            } else if (e->via == Endpoint::Via::Usb) {
                if (e->device) usb->detach(e->device); // the grace ran past the restart
                e->unplugByUs = 0;
                if (!plugUsb(*e))
                    fprintf(stderr, "corvane-sim: cannot plug %08X in again: %s\n",
                            e->module->originalSerial(), usb->error().c_str());
                e->link = newLink(*e, now);
            } else {
                e->link = newLink(*e, now);
            }
        }
        it = downUntil.erase(it);
    }
}

// Each call takes one datagram, and only a request whose first byte is 1 counts. Only modules
// listening now answer, so a restarting module stays silent, and only when bound to the discovery
// interface or to any address.
void Simulator::answerDiscovery() {
    uint8_t request[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        recvfrom(discoveryFd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 1 || request[0] != 1) return;
    in_addr ifAddr{};
    inet_pton(AF_INET, discoveryInterface.c_str(), &ifAddr);
    for (auto& e : eps) {
        if (!e->tcp || e->listenFd < 0) continue;
        if (e->bindAddress != ifAddr.s_addr && e->bindAddress != INADDR_ANY) continue;
        SimModule& m = *e->module;
        uint8_t reply[16] = {};
        // A stale record can name another address than the module now has.
        reply[1] = m.config().announced ? m.config().announced : m.address();
        // The port and the serial go out little-endian: port 5000 (0x1388) gives 88 13, and serial
        // 0x0000ABCD gives CD AB 00 00.
        reply[2] = uint8_t(e->port);
        reply[3] = uint8_t(e->port >> 8);
        for (int i = 0; i < 4; i++)
            reply[4 + i] = uint8_t(m.serial() >> (8 * i));
        reply[12] = m.model();
        // The reply leaves from the module's own address: the host takes it from there.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = e->bindAddress ? e->bindAddress : ifAddr.s_addr;
        sockaddr_in to = from;
        // The reply goes to the sender's address but always to the fixed reply port.
        to.sin_port = htons(aDISCOVERY_REPLY_PORT);
        if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0)
            sendDiscoveryReply(fd, to, reply);
        close(fd);
    }
}

// "" restores normal replies; an unknown name is refused and the current fault stays.
bool Simulator::setDiscoveryFault(const std::string& fault) {
    static const char* const kFaults[] = {"",      "truncated", "oversized", "magic",
                                          "flood", "nowhere",   "twice"};
    for (const char* f : kFaults)
        if (fault == f) {
            discoveryFault = fault;
            return true;
        }
    return false;
}

// Faults: "truncated" sends 7 bytes, "oversized" 1500 bytes padded with 0xA5, "magic" puts 0xEE in
// the first byte, "flood" sends 2000 copies, "nowhere" names port 1, and "twice" sends the real
// reply and then the dead one.
void Simulator::sendDiscoveryReply(int fd, const sockaddr_in& to, const uint8_t (&reply)[16]) {
    auto send = [&](const uint8_t* bytes, size_t n) {
        sendto(fd, bytes, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    // Port 1 of the module's own address: nothing of ours ever listens there.
    uint8_t dead[16];
    memcpy(dead, reply, sizeof dead);
    dead[2] = 1;
    dead[3] = 0;
    const std::string& f = discoveryFault;
    if (f == "truncated") {
        send(reply, 7);
    } else if (f == "oversized") {
        std::vector<uint8_t> big(1500, 0xA5);
        memcpy(big.data(), reply, sizeof reply);
        send(big.data(), big.size());
    } else if (f == "magic") {
        uint8_t odd[16];
        memcpy(odd, reply, sizeof odd);
        odd[0] = 0xEE;
        send(odd, sizeof odd);
    } else if (f == "flood") {
        for (int i = 0; i < 2000; i++)
            send(reply, sizeof reply);
    } else if (f == "nowhere") {
        send(dead, sizeof dead);
    } else {
        send(reply, sizeof reply);
        if (f == "twice") send(dead, sizeof dead);
    }
}

// Files go to dumpDir, named like "/0000ABCD-firmware-1.bin" and numbered from 1; modules routed
// through this one are dumped in turn.
void Simulator::dump(SimModule& module) {
    auto write = [&](const char* what, const std::vector<SimBlock>& blocks) {
        for (size_t i = 0; i < blocks.size(); i++) {
            char name[64];
            snprintf(name, sizeof name, "/%08X-%s-%zu.bin", module.originalSerial(), what, i + 1);
            std::string path = dumpDir + name;
            const auto& b = blocks[i].bytes;
            if (aAtomicFile_Write(path.c_str(), b.data(), b.size()) != aErrNone)
                fprintf(stderr, "corvane-sim: cannot write %s\n", path.c_str());
        }
    };
    write("loader", module.loader());
    write("firmware", module.firmware());
    for (auto& [child, router] : routerOf)
        if (router == &module) dump(*child);
}
