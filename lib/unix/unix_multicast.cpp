// unix_multicast - UDP multicast sockets that send to or receive from one group and port
#include "aMulticast.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "aLinkTypes.h"
#include "aNet.h"

// Fields for one socket. group is the address sends go to and the address joined. bindAddress is
// what a receiver binds: the wildcard address with the group's port. interfaceAddress picks the
// interface for the membership and for outgoing datagrams. isSender decides whether Send or the
// receive calls are allowed.
struct aMulticast {
    sockaddr_in group = {};
    sockaddr_in bindAddress = {};
    sockaddr_in interfaceAddress = {};
    // Stays -1 until socket succeeds, so a Destroy after an early failure in Create skips the
    // close.
    int fd = -1;
    bool isSender = false;
};

namespace {

// Applied as SO_RCVTIMEO, so a blocking Receive returns -1 after about this long with no datagram
// instead of waiting for good.
constexpr int kReceiveTimeoutSeconds = 1;

// Resolves numeric text the way any other address would be, so the record holds
// exactly what the system would connect to.
bool resolve(const char* host, const char* port, sockaddr_in* out) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // The numeric flags rule out any name lookup. A null host with AI_PASSIVE resolves to the
    // wildcard address, which is how the receiver binds its port on every interface.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (host ? 0 : AI_PASSIVE);
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || !found) return false;
    // Only the first result is taken; AF_INET in the hints makes it a sockaddr_in.
    memcpy(out, found->ai_addr, sizeof *out);
    freeaddrinfo(found);
    return true;
}

// A receiver is bound before it joins the group. Returns false at the first failing call, and
// Create then destroys the record.
bool configure(aMulticast* m) {
    int off = 0;
    if (setsockopt(m->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) return false;
    if (!m->isSender &&
        bind(m->fd, reinterpret_cast<sockaddr*>(&m->bindAddress), sizeof m->bindAddress) != 0)
        return false;
    ip_mreq join = {};
    join.imr_multiaddr = m->group.sin_addr;
    join.imr_interface = m->interfaceAddress.sin_addr;
    // A TTL of 1 keeps datagrams on the local subnet; loop 1 lets receivers on this host get what
    // it sends.
    unsigned char ttl = 1, loop = 1;
    timeval timeout = {kReceiveTimeoutSeconds, 0};
    return setsockopt(m->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0 &&
           setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_IF, &m->interfaceAddress.sin_addr,
                      sizeof m->interfaceAddress.sin_addr) == 0 &&
           setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
           setsockopt(m->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
           setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

} // namespace

aMulticastRef aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                                bool isSender) {
    aMulticast* m = new (std::nothrow) aMulticast;
    if (!m) return nullptr;
    m->isSender = isSender;
    // A zero interface falls back to the loopback link address.
    if (interfaceAddress == 0) interfaceAddress = aLINK_LOOPBACK;
    char group[aNET_ADDRESS_TEXT] = {}, iface[aNET_ADDRESS_TEXT] = {}, portText[8] = {};
    aNet_AddressText(groupAddress, group, sizeof group);
    aNet_AddressText(interfaceAddress, iface, sizeof iface);
    // The largest port, 65535, takes five digits plus the terminator, so 8 bytes is enough.
    snprintf(portText, sizeof portText, "%u", unsigned(port));
    bool ok = resolve(group, portText, &m->group) &&
              (isSender ? resolve(iface, "0", &m->bindAddress)
                        : resolve(nullptr, portText, &m->bindAddress)) &&
              resolve(iface, "0", &m->interfaceAddress);
    // The socket is opened only after all three addresses resolve.
    if (ok) m->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    // Any failure frees the partial record through Destroy and returns null.
    if (!ok || m->fd < 0 || !configure(m)) {
        aMulticast_Destroy(&m);
        return nullptr;
    }
    return m;
}

int aMulticast_Send(aMulticastRef m, const uint8_t* data, size_t length) {
    // -2 means no handle, -3 means the wrong direction, -1 means the system call failed, and
    // otherwise the result is the byte count.
    if (!m) return -2;
    if (!m->isSender) return -3;
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
    ssize_t n = sendto(m->fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&m->group),
                       sizeof m->group);
    return n < 0 ? -1 : int(n);
}

int aMulticast_Receive(aMulticastRef m, uint8_t* buffer, size_t size) {
    if (!m) return -2;
    if (m->isSender) return -3;
    ssize_t n;
    // Only EINTR is retried; the one-second receive timeout ends the loop with -1.
    do {
        n = recvfrom(m->fd, buffer, size, MSG_WAITALL, nullptr, nullptr);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : int(n);
}

// Does not wait: with no datagram queued, recvfrom fails at once and the result is -1.
int aMulticast_ReceiveNow(aMulticastRef m, uint8_t* buffer, size_t size, uint32_t* source) {
    if (!m || !source) return -2;
    if (m->isSender) return -3;
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    ssize_t n;
    do {
        n = recvfrom(m->fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                     &length);
    } while (n < 0 && errno == EINTR);
    // source is the sender's IPv4 address in network byte order, or 0 when the reported address is
    // not a full IPv4 one.
    bool ipv4 = length == sizeof from && from.sin_family == AF_INET;
    *source = ipv4 ? from.sin_addr.s_addr : 0;
    return n < 0 ? -1 : int(n);
}

int aMulticast_Destroy(aMulticastRef* handle) {
    if (!handle || !*handle) return -2;
    if ((*handle)->fd >= 0) close((*handle)->fd);
    // The caller's handle is set to null, so a second Destroy returns -2.
    delete *handle;
    *handle = nullptr;
    return 0;
}

int aMulticast_Socket(aMulticastRef handle) {
    // Exposes the descriptor, for example for polling; -1 for a null handle.
    return handle ? handle->fd : -1;
}
