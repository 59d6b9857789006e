// aMisuse - our own code's misuse of the device library, stopped at in debug builds
#include "aMisuse.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<aMisuseHandler> installed{nullptr};

} // namespace

bool aMisuse_Report(const char* condition, const char* file, int line) {
    aMisuseHandler handler = installed.load();
    if (handler) {
        handler(condition, file, line);
        return true;
    }
    fprintf(stderr, "misuse of the device library at %s:%d: %s\n", file, line, condition);
    abort();
}

aMisuseHandler aMisuse_SetHandler(aMisuseHandler handler) {
    return installed.exchange(handler);
}
