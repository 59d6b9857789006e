// fuzz_discovery_reply - what a module's discovery responder sends back, of any length:
// a specifier only from a reply that can carry a serial number, with every field taken
// from the reply's own bytes
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "aDiscoveryBackend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t source = 0x0200000A; // 10.0.0.2
    linkSpec spec;
    bool taken = aDiscovery_ParseTCPIPReply(data, size, source, &spec);
    if (taken != (size >= 8)) abort();
    if (!taken) return 0;
    uint32_t serial = uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 |
                      uint32_t(data[7]) << 24;
    if (spec.type != TCPIP || spec.serialNumber != serial || spec.routerSerialNumber != serial ||
        spec.module != data[1] || spec.router != data[1] || spec.t.ip.ipAddress != source ||
        spec.t.ip.ipPort > 0xFFFF || spec.model != (size > 12 ? data[12] : 255u))
        abort();
    return 0;
}
