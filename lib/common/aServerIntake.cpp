// aServerIntake - what the link server makes of its clients' frames, apart from any socket
#include "aServerIntake.h"

#include <algorithm>

#include "aPacket.h"
#include "aProtocol.h"
#include "aUEI.h"

namespace {

constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamSubscribe = 0x81; // set of option 1
constexpr uint8_t kStreamRequestLength = 7;
constexpr uint8_t kFullChunk = 28;
constexpr uint8_t kSequenceMask = 0x7F;

struct PacketOwner {
    aPacket* p = nullptr;
    ~PacketOwner() { aPacket_Destroy(&p); }
};

} // namespace

std::vector<aServerBytes> aServerIntake::take(const std::string& client, const uint8_t* frame,
                                              size_t size) {
    std::vector<aServerBytes> out;
    // A frame is one packet image: anything else is not a request.
    if (!frame || size < 2 || size > aPACKET_MAX_IMAGE || frame[1] != size - 2) return out;
    PacketOwner packet{aPacket_CreateWithData(frame[0], frame[1], frame + 2)};
    const aPacket* p = packet.p;
    if (!p) return out;
    if (p->dataSize == kStreamRequestLength && p->data[0] == kStreamCommand &&
        p->data[1] == kStreamSubscribe &&
        std::find(subscribed.begin(), subscribed.end(), client) == subscribed.end())
        subscribed.push_back(client);
    // Routing is the server's own business: no client switches it, whatever it sends.
    if (p->address == cmdFORCEROUTE) return out;
    aServerBytes image(frame, frame + size);
    if (aUEI_isUEIPayload(p) && takeSetBytes(client, image, &out)) return out;
    out.push_back(std::move(image));
    return out;
}

// A client's set-bytes run goes to the module whole, so runs never interleave.
bool aServerIntake::takeSetBytes(const std::string& client, const aServerBytes& image,
                                 std::vector<aServerBytes>* out) {
    for (auto it = pools.begin(); it != pools.end();)
        it = it->timeToLive-- == 0 ? pools.erase(it) : std::next(it);
    auto pool =
        std::find_if(pools.begin(), pools.end(), [&](const Pool& x) { return x.client == client; });
    PacketOwner packet{aPacket_CreateWithData(image[0], image[1], image.data() + 2)};
    const aPacket* p = packet.p;
    uint8_t sequence = aUEI_getBytesSequence(p);
    bool more = aUEI_getBytesContinue(p) != 0;
    if (pool == pools.end()) {
        if (p->dataSize != kFullChunk || sequence != 0 || !more) return false;
        pools.push_back(Pool{client, {image}});
        return true;
    }
    // Out of sequence: dropped, and the pool is left to age out.
    // Sequence numbers are seven bits and wrap, so a run may be longer than 128 chunks.
    if (sequence != ((pool->lastSequence + 1) & kSequenceMask)) return true;
    pool->packets.push_back(image);
    if (aUEI_getBytesFullPacket(p) && more) {
        pool->lastSequence++;
        return true;
    }
    *out = std::move(pool->packets);
    pools.erase(pool);
    return true;
}

void aServerIntake::drop(const std::string& client) {
    subscribed.erase(std::remove(subscribed.begin(), subscribed.end(), client), subscribed.end());
    pools.remove_if([&](const Pool& x) { return x.client == client; });
}
