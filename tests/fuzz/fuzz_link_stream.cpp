// fuzz_link_stream - a module's raw bytes into a running link, as plain packet images
// (TCP/IP) or as COBS frames with their CRC (serial): whatever the bytes, the link's own
// threads assemble, resynchronise and queue only well-formed packets, and it stops
#include <atomic>
#include <chrono>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "aLink.h"
#include "aStreamCobs.h"

namespace {

// The module's side: once the link is open, gets hand out the input, then nothing more
// (the line goes quiet, it does not drop); whatever the link sends is taken and
// forgotten. Bytes held back until then keep the start-up's own check out of the run.
struct Line {
    const uint8_t* data;
    size_t size;
    std::atomic<size_t> at{0};
    std::atomic<bool> open{false};

    static aErr get(uint8_t* byte, void* ref) {
        Line* l = static_cast<Line*>(ref);
        if (!l->open) return aErrNotReady;
        size_t i = l->at.load();
        if (i >= l->size) return aErrNotReady;
        *byte = l->data[i];
        l->at = i + 1;
        return aErrNone;
    }
    static aErr put(uint8_t, void*) { return aErrNone; }
    static aErr write(const uint8_t*, size_t, void*) { return aErrNone; }
};

const aStreamProcs kProcs = {Line::get, Line::put, Line::write, nullptr, nullptr, nullptr, nullptr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Line line;
    line.data = data + 1;
    line.size = size - 1;
    aStreamRef stream = nullptr;
    aErr made = data[0] & 1 ? aStream_CreateCobsEncodingWithProcs(&kProcs, &line, &stream)
                            : aStream_CreateWithProcs(&kProcs, &line, &stream);
    if (made != aErrNone) abort();
    aLinkRef id = aLink_Open(aLINK_TYPE_STREAM, 0, 0, 0, stream, false, true);
    if (!id) {
        // The start-up's own wait ran out (a starved machine); no input byte was read yet.
        aStream_Destroy(&stream);
        return 0;
    }
    line.open = true;
    // The reader takes a byte in far less than a millisecond; the bound only keeps a
    // stuck reader from hanging the run, which then fails below.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (line.at.load() < line.size && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (line.at.load() < line.size) abort();
    while (aPacket* p = aLink_GetPacket(id)) {
        if (p->check != aPACKET_CHECK || p->dataSize > aPACKET_MAX_DATA || p->address == 0 ||
            (p->address & 1) || !aPacket_IsComplete(p))
            abort();
        aPacket_Destroy(&p);
    }
    aLink_Close(id); // the stream goes with the link
    return 0;
}
