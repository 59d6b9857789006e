// fuzz_discovery - datagrams of link-server discovery: requests the server answers (local
// discovery and beacons) and the replies and beacons a search reads
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aDiscovery.h"
#include "aServerInternal.h"

// The first byte says what the rest is: 0, a local request (a sender address, a byte
// choosing the address length and family, then the datagram); 1, a beacon's content; else a
// server's reply (a flags byte, this host's beacon address, then the reply).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t kind = data[0];
    data++;
    size--;
    if (kind == 0 && size >= 5) {
        sockaddr_in from = {};
        memcpy(&from.sin_addr.s_addr, data, 4);
        from.sin_family = (data[4] & 1) ? AF_INET6 : AF_INET;
        socklen_t fromLength = (data[4] & 2) ? sizeof from - 1 : sizeof from;
        bool answered = aServer_IsLocalRequest(data + 5, size - 5, &from, fromLength);
        if (answered && (size - 5 != 4 || (ntohl(from.sin_addr.s_addr) >> 24) != 127)) abort();
    } else if (kind == 1) {
        aServer_IsBeaconRequest(data, size);
    } else if (size >= 5) {
        bool loopbackOnly = data[0] & 1;
        uint32_t self = 0;
        memcpy(&self, data + 1, sizeof self);
        linkSpec spec;
        if (aDiscovery_ReadServerSpec(data + 5, size - 5, loopbackOnly, self, &spec) &&
            (size - 5 != sizeof spec ||
             (loopbackOnly && spec.t.ip.ipAddress != htonl(INADDR_LOOPBACK) &&
              (self == 0 || spec.t.ip.ipAddress != self))))
            abort();
    }
    return 0;
}
