// ServerSupport - a private network for the server suite, and raw ZeroMQ clients for the tests
#include "ServerSupport.h"

#include <arpa/inet.h>
#include <sched.h>

#include "TestSupport.h"
#include "aTime.h"

namespace serversupport {

namespace {

bool gPrivate = false;

// Runs before main, while the process has one thread: everything the suite starts later
// (ZeroMQ's threads, the simulator, child processes) inherits the namespace.
struct Enter {
    Enter() {
        gPrivate = testsupport::EnterPrivateNetwork();
        if (gPrivate) zsys_init();
    }
} gEnter;

} // namespace

bool PrivateNetwork() {
    return gPrivate;
}

RawClient::RawClient(uint16_t port, const std::string& identity) {
    sock = zsock_new(ZMQ_DEALER);
    if (!identity.empty()) zsock_set_identity(sock, identity.c_str());
    zsock_connect(sock, "tcp://127.0.0.1:%u", unsigned(port));
}

RawClient::~RawClient() {
    zsock_destroy(&sock);
}

void RawClient::send(const Bytes& image) {
    zframe_t* f = zframe_new(image.data(), image.size());
    zframe_send(&f, sock, 0);
}

Bytes RawClient::receive(int timeoutMs) {
    zsock_set_rcvtimeo(sock, timeoutMs);
    zframe_t* f = zframe_recv(sock);
    if (!f) return {};
    Bytes b(zframe_data(f), zframe_data(f) + zframe_size(f));
    zframe_destroy(&f);
    return b;
}

ServedScripted::ServedScripted() {
    module.setValue(3, 8, 0, {19}); // the model the server asks for
    device = aLink_CreateTCPIP(module.serial(), htonl(INADDR_LOOPBACK), module.port());
    uint32_t iface = 0;
    if (device) client = aLink_CreateServer(device, &port, &iface, true);
    if (!client) aLink_Destroy(&device);
}

ServedScripted::~ServedScripted() {
    if (client) aLink_Destroy(&client);
}

Bytes Image(uint8_t address, const Bytes& data) {
    Bytes b(data.size() + 2);
    b[0] = address;
    b[1] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), b.begin() + 2);
    return b;
}

Bytes Get(uint8_t option) {
    return Image(4, {3, uint8_t(0x40 | option), 0x20});
}

} // namespace serversupport
