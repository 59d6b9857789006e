// Updater - the check after an update: the module came back running the file's build
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "Updater.h"
#include "UsbAccess.h"
#include "aDiscovery.h"
#include "aTime.h"

using Pelmora::Corvane::Module;
using Pelmora::Corvane::SystemClass;

namespace {

using enum UpdaterDisplayInterface::Level;
// Between attempts to reach a module that is still restarting.
constexpr uint32_t kRetryPauseMs = 100;

// What the module runs; false while it does not answer as that module (a loader that
// still runs under another serial number, or nothing at all).
bool readRunning(Module& module, uint32_t serial, DeviceInfo& info) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t found = 0;
    if (system.getSerialNumber(&found) != aErrNone || found != serial) return false;
    if (Updater::_get_version(module, info) != aErrNone) return false;
    info.build = Updater::_get_build_number(module);
    return info.build != 0;
}

std::string versionText(const DeviceInfo& info) {
    return std::to_string(info.major) + "." + std::to_string(info.minor) + "." +
           std::to_string(info.patch);
}

} // namespace

void Updater::Set_Verify(bool on, int timeout_s) {
    verify = on;
    verify_timeout_s = timeout_s;
}

bool Updater::_verify_update(Module& target, uint32_t serial, const BirdFile& bird_file,
                             Return way) {
    verified = Verified{};
    display.update_stage("verifying");
    uint64_t deadline = aTime_GetMSTicks() + uint64_t(verify_timeout_s) * 1000;
    DeviceInfo info;
    bool back = false;
    for (int attempt = 1;; attempt++) {
        // A routed module shares its router's link, which stays up while it restarts.
        if (way != Return::Routed) {
            target.disconnect();
            if (way == Return::Tcp) {
                target.reconnect();
            } else {
                // The USB context sees a device that came back only once it starts afresh.
                if (attempt % 3 == 0) RefreshUsbContext();
                target.discoverAndConnect(USB, serial);
            }
        }
        back = target.isConnected() && readRunning(target, serial, info);
        if (back || aTime_GetMSTicks() >= deadline) break;
        aTime_MSSleep(kRetryPauseMs);
    }
    if (!back) {
        display.message(Error, "Module %08X did not come back within %d s", serial,
                        verify_timeout_s);
        return false;
    }
    verified = Verified{true, info.build, versionText(info)};
    uint32_t expected = bird_file.GetBuild();
    Log::log(DEBUG_Updater, "Module %08X back with build %u, file build %u\n", serial, info.build,
             expected);
    if (expected != 0 && info.build != expected) {
        display.message(Error, "Module %08X came back with build %u; expected build %u", serial,
                        info.build, expected);
        return false;
    }
    display.message(Info, "Module %08X is running build %u (version %s)", serial, info.build,
                    verified.version.c_str());
    return true;
}

bool Updater::_verify_recovered(uint32_t serial, const BirdFile& bird_file) {
    if (!verify) return true;
    Module module(0, 0);
    if (_disableEther(module, display) != aErrNone) return false;
    return _verify_update(module, serial, bird_file, Return::Usb);
}
