// UsbAccess - what to tell a user whose modules on USB may not be opened
#include "UsbAccess.h"

#include <mutex>

#include "aDiscovery.h"

namespace {
// A reader-writer lock over the shared USB context: users hold it shared through UsbContextUse,
// and a refresh holds it exclusively.
std::shared_mutex contextUse;
}

void RefreshUsbContext() {
    // Waits until every live UsbContextUse has been destroyed, and keeps new ones waiting until
    // the refresh returns.
    std::unique_lock<std::shared_mutex> hold(contextUse);
    aDiscovery_RefreshUSB();
}

UsbContextUse::UsbContextUse() {
    // Held shared for the object's whole lifetime, so several users may enumerate at once; the
    // destructor releases it.
    contextUse.lock_shared();
}

UsbContextUse::~UsbContextUse() {
    contextUse.unlock_shared();
}

void ReportUsbPermission(UpdaterDisplayInterface& display) {
    using enum UpdaterDisplayInterface::Level;
    display.message(Error, "No permission to open the module on USB. To let your user open it:");
    display.message(Error, "  1. install the udev rule: the corvane-updater package does, or "
                           "copy 60-corvane.rules to /etc/udev/rules.d/ and run "
                           "'sudo udevadm control --reload-rules'");
    display.message(Error, "  2. join the plugdev group: 'sudo usermod -aG plugdev $USER', then "
                           "log in again");
    display.message(Error, "  3. unplug the module and plug it in again");
}
