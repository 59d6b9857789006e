// bench_sdp_uart - times SDPLoader::writeLoader of one file over a serial port
//
// Usage: bench_sdp_uart PORT FILE [ADDRESS]. Prints the milliseconds from the liveness
// check to the chip's completion word, or fails with status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_sdp_uart PORT FILE [ADDRESS]\n");
        return 1;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    uint32_t address = argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 0)) : 0x20000400;
    SDPLoader loader;
    loader.setLoader(new Serial_SDPLoader(argv[1]));
    if (data.empty() || loader.init() != aErrNone) {
        fprintf(stderr, "bench_sdp_uart: cannot read %s or open %s\n", argv[2], argv[1]);
        return 1;
    }
    auto begun = std::chrono::steady_clock::now();
    int result = loader.writeLoader(data, address);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    if (result != SDPLoader::Success) {
        fprintf(stderr, "bench_sdp_uart: writeLoader answered %d\n", result);
        return 1;
    }
    printf("%.1f\n", ms);
    return 0;
}
