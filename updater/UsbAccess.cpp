// UsbAccess - what to tell a user whose modules on USB may not be opened
#include "UsbAccess.h"

void ReportUsbPermission(UpdaterDisplayInterface& display) {
    constexpr auto Error = UpdaterDisplayInterface::Error;
    display.message(Error, "No permission to open the module on USB. To let your user open it:");
    display.message(Error, "  1. install the udev rule: the corvane-updater package does, or "
                           "copy 60-corvane.rules to /etc/udev/rules.d/ and run "
                           "'sudo udevadm control --reload-rules'");
    display.message(Error, "  2. join the plugdev group: 'sudo usermod -aG plugdev $USER', then "
                           "log in again");
    display.message(Error, "  3. unplug the module and plug it in again");
}
