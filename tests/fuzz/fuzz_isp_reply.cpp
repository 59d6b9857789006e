// fuzz_isp_reply - lines from an LPC chip's ISP bootloader: status lines judged whole,
// status texts, uudecoded data lines (never written past their room), and the uuencoded
// lines of arbitrary bytes, which must decode back to them
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NXPSerial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the room a decoded line may fill.
    uint32_t room = data[0] % 64;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? end : end - at + 1);
        int code = NXPSerialClass::ParseStatus(line.c_str());
        if (code < -1 || code > 999) abort();
        if (!NXPSerialClass::GetErrorText(line.c_str())) abort();
        std::vector<uint8_t> out(room + 1, 0xA5);
        uint32_t n = NXPSerialClass::uudecode(line.c_str(), out.data(), room);
        if (n > room || out[room] != 0xA5) abort();
        if (end == std::string::npos) break;
        at = end + 1;
    }
    uint32_t n = uint32_t(size - 1 < NXPSerialClass::MAX_BYTES_PER_LINE
                              ? size - 1
                              : NXPSerialClass::MAX_BYTES_PER_LINE);
    char line[2 + 4 * ((NXPSerialClass::MAX_BYTES_PER_LINE + 2) / 3) + 1];
    NXPSerialClass::uuencode(data + 1, n, line);
    uint8_t back[NXPSerialClass::MAX_BYTES_PER_LINE];
    if (NXPSerialClass::uudecode(line, back, n) != n || memcmp(back, data + 1, n) != 0) abort();
    return 0;
}
