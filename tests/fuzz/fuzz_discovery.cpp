// fuzz_discovery - datagrams of link-server discovery: requests the server answers (local
// discovery and beacons) and the replies and beacons a search reads
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aDiscovery.h"
#include "aServerInternal.h"

// The first byte says what the rest is: 0, a local request (a sender address, a byte
// whose low bits make the sender one that is not IPv4, then the datagram); 1, a beacon's content;
// else a server's reply (a flags byte, this host's beacon address, then the reply).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t kind = data[0];
    data++;
    size--;
    if (kind == 0 && size >= 5) {
        uint32_t from = 0;
        // The socket layer names a sender that is not IPv4 as 0.
        if ((data[4] & 3) == 0) memcpy(&from, data, sizeof from);
        bool answered = aServer_IsLocalRequest(data + 5, size - 5, from);
        if (answered && (size - 5 != 4 || (ntohl(from) >> 24) != 127)) abort();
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
