// RecoveryImx - not carried by this build yet: each step says so and fails, so a
// recovery never claims a chip family it could not reach.
#include "RecoveryImx.h"

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater&, const std::string&,
                          uint32_t, const std::string&, Fingerprint&, bool) {
    display.message(UpdaterDisplayInterface::Error,
                    "i.MX recovery is not available in this build");
    return false;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile&, uint32_t, bool) {
    display.message(UpdaterDisplayInterface::Error,
                    "i.MX recovery is not available in this build");
    return false;
}
