// fuzz_sdp_reply - what an i.MX ROM answers, over either wire: each transport's word
// taken from a reply, and the loader's steps (liveness, write, jump, fuse reads) driven
// by a chip whose every answer comes from the input
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

// The chip's side of the wire: every read takes the next length-prefixed piece of the
// input; writes are taken whole. Parsing is the real transport's.
class FuzzWire : public SDPLoader_Interface {
  public:
    FuzzWire(const uint8_t* d, size_t n, bool hid) : data(d), size(n), hid(hid) {}
    bool init() override { return true; }
    ssize_t writeData(const std::vector<uint8_t>& bytes) override { return ssize_t(bytes.size()); }
    ssize_t readData(std::vector<uint8_t>& reply, uint32_t) override {
        if (at >= size) return 0;
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        reply.insert(reply.end(), data + at, data + at + n);
        at += n;
        return ssize_t(n);
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index,
                           uint32_t& value) override {
        return hid ? hidWire.getDataFromBuffer(reply, index, value)
                   : uartWire.getDataFromBuffer(reply, index, value);
    }

  private:
    const uint8_t* data;
    size_t size, at = 0;
    bool hid;
    HID_SDPLoader hidWire{0x1FC9, 0x0130};
    Serial_SDPLoader uartWire{""};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    bool hid = data[0] & 1;
    std::vector<uint8_t> reply(data + 2, data + size);
    HID_SDPLoader h(0x1FC9, 0x0130);
    Serial_SDPLoader s("");
    uint32_t value = 0;
    // Every word of a reply; a word beyond the reply is our own code's misuse, not the
    // device's, and stops this (debug) build.
    h.getDataFromBuffer(reply, data[1] % 16, value);
    s.getDataFromBuffer(reply, data[1] % 16, value);

    SDPLoader loader;
    loader.setLoader(new FuzzWire(data + 2, size - 2, hid));
    if (loader.init() != aErrNone) abort();
    std::vector<uint8_t> image(size_t(data[1]) * 9 + 1, 0x5A);
    int result = loader.writeLoader(image, 0x20000000);
    if (result != SDPLoader::Success && result != SDPLoader::NoAnswer &&
        result != SDPLoader::SpokeEarly && result != SDPLoader::NotCompleted)
        abort();
    loader.startLoader(0x20000400);
    uint64_t id = 0;
    loader.getFingerprint(id);
    return 0;
}
