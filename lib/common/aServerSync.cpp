// aServerSync - the link server's sync task (one request at a time to the module) and the
// stream filter on the device link's reader
#include <vector>

#include "aServerInternal.h"
#include "aUEI.h"

namespace {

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

aPacket* packetOf(zframe_t* frame) {
    size_t size = zframe_size(frame);
    const uint8_t* d = zframe_data(frame);
    if (size < 2 || size > aPACKET_MAX_IMAGE || d[1] != size - 2) return nullptr;
    return aPacket_CreateWithData(d[0], d[1], d + 2);
}

// Writes the request's packets (one, or a whole set-bytes run) and collects the replies
// to its last one into the answer.
// Whether the actor's owner asked it to end (the message stays for the main loop).
bool stopping(zsock_t* pipe) {
    return (zsock_events(pipe) & ZMQ_POLLIN) != 0;
}

void handleRequest(aServer* s, zsock_t* pipe, zmsg_t* request, zmsg_t* answer) {
    // Whatever came since the last request answers nobody: a late reply must not pass
    // for this request's.
    aLink_DrainPackets(s->device, anything, nullptr);
    Awaited awaited = {};
    bool expectReply = false;
    for (zframe_t* f = zmsg_first(request); f; f = zmsg_next(request)) {
        aPacket* p = packetOf(f);
        if (!p) return;
        expectReply = p->address != cmdFORCEROUTE && !innerOfRun(p);
        awaited = {p->address, p->dataSize, p->dataSize ? p->data[0] : uint8_t(0)};
        aErr err = aLink_PutPacket(s->device, p);
        aPacket_Destroy(&p);
        if (err != aErrNone) return;
    }
    if (!expectReply) return;
    // A reply run (full chunks with continue set) is read to its end. The wait goes in
    // slices, so a stop never waits for a silent module.
    for (;;) {
        aPacket* r = nullptr;
        for (int waited = 0; !r && waited < kServerReplyWaitMs && !stopping(pipe);
             waited += kServerReplySliceMs)
            r = aLink_AwaitFirst(s->device, answers, &awaited, kServerReplySliceMs);
        if (!r) break;
        uint8_t image[aPACKET_MAX_IMAGE];
        size_t length = 0;
        aPacket_GetBytes(r, image, sizeof image, &length);
        zmsg_addmem(answer, image, length);
        bool more = innerOfRun(r);
        aPacket_Destroy(&r);
        if (!more) break;
    }
}

} // namespace

void aServer_SyncTask(zsock_t* pipe, void* server) {
    aServer* s = static_cast<aServer*>(server);
    zpoller_t* poller = zpoller_new(pipe, s->syncTask, nullptr);
    if (poller) zpoller_set_nonstop(poller, true);
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = zpoller_wait(poller, kServerPollMs);
        if (which == pipe) break;
        if (which != s->syncTask) continue;
        zmsg_t* request = zmsg_recv(s->syncTask);
        if (!request) continue;
        // The request's head (the client's identity and the broker's generation) goes
        // back with its replies, so the broker never has to guess whose they are.
        zframe_t* identity = zmsg_pop(request);
        zframe_t* generation = zmsg_pop(request);
        zmsg_t* answer = zmsg_new();
        if (identity && generation && answer) {
            zmsg_append(answer, &identity);
            zmsg_append(answer, &generation);
            handleRequest(s, pipe, request, answer);
            // Always answered, even with no reply, so the broker can count what waits.
            if (zmsg_send(&answer, s->syncTask) != 0) zmsg_destroy(&answer);
        }
        zmsg_destroy(&answer);
        zframe_destroy(&identity);
        zframe_destroy(&generation);
        zmsg_destroy(&request);
    }
    zpoller_destroy(&poller);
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
