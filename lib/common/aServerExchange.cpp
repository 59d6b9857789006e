// aServerExchange - one request to the module and its replies, and the stream filter on the
// device link's reader
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "aServerInternal.h"
#include "aUEI.h"

namespace {

using Clock = std::chrono::steady_clock;

// An inner packet of a set-bytes run: the module answers only the run's last one.
bool innerOfRun(const aPacket* p) {
    return aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}

// What a reply to the request must look like: from the module it was sent to and for
// the same command; the address query is answered by an empty packet from any address.
struct Awaited {
    uint8_t address;
    uint8_t size;
    uint8_t command;
};

bool answers(const aPacket* p, void* ref) {
    const Awaited* w = static_cast<const Awaited*>(ref);
    if (w->address == aLINK_MAGIC_ADDRESS && w->size == 0) return p->dataSize == 0;
    if (p->address != w->address) return false;
    if (w->size == 0) return p->dataSize == 0;
    return p->dataSize > 0 && p->data[0] == w->command;
}

bool anything(const aPacket*, void*) {
    return true;
}

aPacket* packetOf(const aServerBytes& image) {
    size_t size = image.size();
    if (size < 2 || size > aPACKET_MAX_IMAGE || image[1] != size - 2) return nullptr;
    return aPacket_CreateWithData(image[0], image[1], image.data() + 2);
}

} // namespace

void aServer_Exchange(aServer* s, const std::vector<aServerBytes>& packets,
                      const std::function<bool()>& between, std::vector<aServerBytes>* replies) {
    // Whatever came since the last request answers nobody: a late reply must not pass
    // for this request's.
    aLink_DrainPackets(s->device, anything, nullptr);
    Awaited awaited = {};
    bool expectReply = false;
    for (const aServerBytes& image : packets) {
        aPacket* p = packetOf(image);
        if (!p) return;
        expectReply = p->address != cmdFORCEROUTE && !innerOfRun(p);
        awaited = {p->address, p->dataSize, p->dataSize ? p->data[0] : uint8_t(0)};
        aErr err = aLink_PutPacket(s->device, p);
        aPacket_Destroy(&p);
        if (err != aErrNone) return;
    }
    if (!expectReply) return;
    // A reply run (full chunks with continue set) is read to its end. The wait goes in
    // slices, so the worker keeps the stream flowing and a stop never waits for a silent
    // module.
    for (;;) {
        aPacket* r = nullptr;
        // Measured on the clock: slices that each overrun a little under load would add up
        // to a far longer wait, in which a late reply to this request is taken for it.
        auto deadline = Clock::now() + std::chrono::milliseconds(kServerReplyWaitMs);
        for (auto now = Clock::now(); !r && now < deadline; now = Clock::now()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            auto slice = uint32_t(std::min<int64_t>(left, kServerReplySliceMs));
            r = aLink_AwaitFirst(s->device, answers, &awaited, slice);
            if (!r && !between()) return;
        }
        if (!r) break;
        aServerBytes image(aPACKET_MAX_IMAGE);
        size_t length = 0;
        aPacket_GetBytes(r, image.data(), image.size(), &length);
        image.resize(length);
        replies->push_back(std::move(image));
        bool more = innerOfRun(r);
        aPacket_Destroy(&r);
        if (!more) break;
    }
}

bool aServer_StreamFilter(const aPacket* p, void* server) {
    aServer* s = static_cast<aServer*>(server);
    bool taken = false;
    if (aUEI_isStreamPacket(p)) {
        size_t length = 0;
        if (aPacket_GetBytes(p, s->streamBuffer + s->streamFill,
                             sizeof s->streamBuffer - s->streamFill, &length) == aErrNone)
            s->streamFill = uint16_t(s->streamFill + length);
        taken = true;
    }
    bool heartbeat = p->dataSize == 2 && p->data[0] == 0;
    // Stream packets travel in batches, flushed at each heartbeat or when nearly full.
    if ((heartbeat || s->streamFill > kServerStreamFlushFill) && s->streamFill > 0) {
        zframe_t* f = zframe_new(s->streamBuffer, s->streamFill);
        if (f && zframe_send(&f, s->streamDevice, ZFRAME_DONTWAIT) != 0) zframe_destroy(&f);
        s->streamFill = 0;
    }
    return taken;
}
