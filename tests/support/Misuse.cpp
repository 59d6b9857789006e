// Misuse - tests of the library's answer to misuse, in builds that assert on it and not
#include "Misuse.h"

#include <atomic>

namespace {

std::atomic<int> reported{0};

void countMisuse(const char*, const char*, int) {
    ++reported;
}

} // namespace

MisuseCounter::MisuseCounter() : previous(aMisuse_SetHandler(countMisuse)) {
    reported = 0;
}

MisuseCounter::~MisuseCounter() {
    aMisuse_SetHandler(previous);
}

int MisuseCounter::count() const {
    return reported;
}
