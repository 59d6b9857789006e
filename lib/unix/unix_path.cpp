// aDirectory - path joining; the system calls live in unix_directory
#include "aDirectory.h"
#include "aMisuse.h"

#include <cstdarg>
#include <cstring>

#include "aDefs.h"

namespace {

// The limit on parts after first. parts holds one more entry than this.
constexpr int kMaxFurtherParts = 9;

// A separator is added only when the buffer does not already end in one and the part does not
// start with one. For example, with size 8 and "abc" in the buffer, room is 4. The separator
// leaves 3, so a 2-character part fits and 7 bytes are used, while a 3-character part gives
// aErrOverrun with the separator left in place.
aErr appendPart(char* buffer, size_t size, const char* part) {
    size_t length = strlen(buffer);
    size_t room = size - length - 1;
    if (room > 1 && !(length > 0 && buffer[length - 1] == aDIR_PATH_SEP) &&
        part[0] != aDIR_PATH_SEP) {
        buffer[length++] = aDIR_PATH_SEP;
        buffer[length] = '\0';
        room--;
    }
    size_t partLength = strlen(part);
    if (partLength >= room) return aErrOverrun;
    memcpy(buffer + length, part, partLength + 1);
    return aErrNone;
}

aErr buildPath(char* buffer, size_t size, const char* first, va_list args) {
    if (aMISUSE(!buffer || size == 0 || !first)) return aErrParam;
    const char* parts[kMaxFurtherParts + 1];
    int count = 0;
    // The list ends at the first null; more than kMaxFurtherParts parts is misuse.
    for (const char* p = va_arg(args, const char*); p; p = va_arg(args, const char*)) {
        if (aMISUSE(count == kMaxFurtherParts)) return aErrParam;
        parts[count++] = p;
    }
    // The buffer is cleared before any copy, so a buffer that is also an input would wipe that
    // input.
    if (aMISUSE(buffer == first)) return aErrParam;
    for (int i = 0; i < count; i++)
        if (aMISUSE(parts[i] == buffer)) return aErrParam;
    buffer[0] = '\0';
    size_t firstLength = strlen(first);
    // first must leave at least one byte besides its terminator; with size 8, first can be at most
    // 6 characters.
    if (firstLength >= size - 1) return aErrOverrun;
    memcpy(buffer, first, firstLength + 1);
    for (int i = 0; i < count; i++) {
        aErr err = appendPart(buffer, size, parts[i]);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

} // namespace

aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
    va_list args;
    va_start(args, first);
    aErr err = buildPath(buffer, size, first, args);
    va_end(args);
    return err;
}

aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second) {
    // The cast gives the variadic list a null terminator of pointer type, which is what va_arg
    // reads.
    return aDirectory_BuildPath(buffer, size, first, second, static_cast<const char*>(nullptr));
}
