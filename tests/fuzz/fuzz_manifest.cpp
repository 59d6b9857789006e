// fuzz_manifest - the manifest of a run of many modules over arbitrary text
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Fleet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<FleetLine> lines;
    std::string error;
    bool ok = Fleet_ParseManifest(text, "m", "/f/", lines, error);
    if (ok != error.empty()) __builtin_trap();
    // Every module accepted is listed once, with a serial number and one source.
    std::set<uint32_t> seen;
    for (const FleetLine& l : lines) {
        if (l.serial == 0 || !seen.insert(l.serial).second) __builtin_trap();
        int sources = !l.source.bird_file.empty() + (l.source.build != 0) + l.source.download;
        if (sources != 1) __builtin_trap();
    }
    return 0;
}
