// aServerSync - the link server's sync task (one request at a time to the module) and the
// stream filter on the device link's reader
#include <vector>

#include "aServerInternal.h"
#include "aUEI.h"

namespace {

void sendCommand(zsock_t* sock, uint8_t command, size_t count) {
    uint8_t bytes[SERVER_CMD_LENGTH] = {command, uint8_t(count >> 8), uint8_t(count)};
    zframe_t* f = zframe_new(bytes, sizeof bytes);
    if (f && zframe_send(&f, sock, 0) != 0) zframe_destroy(&f);
}

// An inner packet of a set-bytes run: the module answers only the run's last one.
bool innerOfRun(const aPacket* p) {
    return aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}

void handleRequest(aServer* s, zsock_t* sock, zframe_t* frame) {
    size_t size = zframe_size(frame);
    const uint8_t* d = zframe_data(frame);
    if (size < 2 || size > aPACKET_MAX_IMAGE || d[1] != size - 2) return;
    aPacket* p = aPacket_CreateWithData(d[0], d[1], d + 2);
    if (!p) return;
    if (aLink_PutPacket(s->device, p) != aErrNone) {
        aPacket_Destroy(&p);
        sendCommand(sock, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    bool expectReply = p->address != cmdFORCEROUTE && !innerOfRun(p);
    aPacket_Destroy(&p);
    if (!expectReply) return;
    // Every packet the module sends now answers this request: a reply run (full chunks
    // with continue set) is read to its end.
    std::vector<aPacket*> replies;
    for (;;) {
        aPacket* r = aLink_AwaitPacket(s->device, kServerReplyWaitMs);
        if (!r) break;
        replies.push_back(r);
        if (!innerOfRun(r)) break;
    }
    if (replies.empty()) {
        sendCommand(sock, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sendCommand(sock, SERVER_CMD_INCOMING_PACKETS, replies.size());
    for (aPacket*& r : replies) {
        uint8_t image[aPACKET_MAX_IMAGE];
        size_t length = 0;
        aPacket_GetBytes(r, image, sizeof image, &length);
        zframe_t* f = zframe_new(image, length);
        if (f && zframe_send(&f, sock, 0) != 0) zframe_destroy(&f);
        aPacket_Destroy(&r);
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
        zframe_t* frame = zframe_recv(s->syncTask);
        if (!frame) continue;
        handleRequest(s, s->syncTask, frame);
        zframe_destroy(&frame);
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
