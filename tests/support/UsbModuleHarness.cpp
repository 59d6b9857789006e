// UsbModuleHarness - the simulator's emulated USB modules, for test programs that are the host
#include "UsbModuleHarness.h"

#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace testsupport {

namespace {

// libusb and the kernel back end must meet umockdev's preload library, which only works
// when loaded at program start; so a test program started without it starts over with
// it. glibc hands the program's arguments to load-time constructors.
__attribute__((constructor)) void restartUnderPreload(int, char** argv, char**) {
    if (SimUsb_PreloadActive()) return;
    if (getenv("UPDATER_UMOCKDEV_RESTARTED")) return; // the preload would not load: give up
    setenv("UPDATER_UMOCKDEV_RESTARTED", "1", 1);
    const char* old = getenv("LD_PRELOAD");
    std::string preload = std::string(kSimUsbPreload) + (old && *old ? std::string(":") + old : "");
    setenv("LD_PRELOAD", preload.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    // The preload comes before the sanitizer's runtime, which is fine for these tests.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options =
        std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
    execv("/proc/self/exe", argv);
}

} // namespace

UsbTestbed::UsbTestbed() : SimUsbTestbed(true) {}

} // namespace testsupport
