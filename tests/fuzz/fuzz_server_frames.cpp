// fuzz_server_frames - frames from several clients into the link server's intake, which
// must only ever hand whole packet images on to the module, never a force route
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "aServerIntake.h"

namespace {

constexpr uint8_t kForceRoute = 0xAF;
constexpr size_t kImageMax = 30;

// The client identities: four, one of them empty and one holding a zero byte.
const std::string kClients[] = {"", "a", std::string("\0b", 2), "client-with-a-long-identity"};

void check(const std::vector<aServerBytes>& packets) {
    for (const aServerBytes& p : packets)
        if (p.size() < 2 || p.size() > kImageMax || p[1] != p.size() - 2 || p[0] == kForceRoute)
            abort();
}

} // namespace

// The input is a list of records: a head byte (low two bits: the client; bit 7: the client
// leaves) and, unless it leaves, a length byte and that many bytes of frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aServerIntake intake;
    size_t at = 0;
    while (at < size) {
        uint8_t head = data[at++];
        const std::string& client = kClients[head & 3];
        if (head & 0x80) {
            intake.drop(client);
            for (const std::string& s : intake.subscribers())
                if (s == client) abort();
            continue;
        }
        size_t length = at < size ? data[at++] : 0;
        if (length > size - at) length = size - at;
        check(intake.take(client, data + at, length));
        at += length;
    }
    return 0;
}
