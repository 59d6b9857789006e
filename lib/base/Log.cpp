// Log - the process-wide, package-masked diagnostic log
#include "Log.h"

#include <cstdarg>

// Two rows share the name "DEBUG_Network", for masks 0x10 and 0x100, so a name alone does not pick
// one package.
const LogPackageName kLogPackageNames[14] = {
    {"DEBUG_Updater", DEBUG_Updater},
    {"DEBUG_History", DEBUG_History},
    {"DEBUG_Attributes", DEBUG_Attributes},
    {"DEBUG_BirdFile", DEBUG_BirdFile},
    {"DEBUG_Network", DEBUG_Network_Legacy},
    {"DEBUG_ServerComm", DEBUG_ServerComm},
    {"DEBUG_Network", DEBUG_Network},
    {"DEBUG_Network_SR", DEBUG_Network_SR},
    {"DEBUG_Network_FIRM", DEBUG_Network_FIRM},
    {"DEBUG_NXPSerial", DEBUG_NXPSerial},
    {"DEBUG_NXPSerial_E", DEBUG_NXPSerial_E},
    {"DEBUG_NXPSerial_SR", DEBUG_NXPSerial_SR},
    {"DEBUG_APP", DEBUG_APP},
    {"DEBUG_iMXSerial", DEBUG_iMXSerial},
};

std::atomic<uint32_t> Log::package_bitmask{0};
std::atomic<FILE*> Log::fh{nullptr};

void Log::log(uint32_t package, const char* format, ...) {
    // Package 0 bypasses the mask. Otherwise any overlap writes the line: package 0x200 is written
    // while bit 0x200 is active.
    if (package != 0 && (package & package_bitmask) == 0) return;
    FILE* out = fh.load();
    if (!out) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // Text past 2047 characters is cut off, and fputs adds no newline, so formats must carry their
    // own.
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    fputs(buffer, out);
}

void Log::SetOutput(FILE* handle) {
    fh = handle;
}

void Log::ActivatePackage(uint32_t mask) {
    // The atomic OR keeps bits that other threads set concurrently.
    package_bitmask |= mask;
}

void Log::DeactivatePackage(uint32_t mask) {
    package_bitmask &= ~mask;
}

uint32_t Log::ActivePackages() {
    return package_bitmask;
}
