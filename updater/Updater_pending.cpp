// Updater - fingerprint and recovery reaching only the i.MX half for now: the LPC half and
// the full recovery frame join later.
#include <stdexcept>

#include "Log.h"
#include "RecoveryImx.h"
#include "Updater.h"
#include "aTime.h"

// The baud rate is ignored and chip_family is always set to 1, so every fingerprint here goes
// through the i.MX step.
bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serial_port,
                              uint32_t serial_number, const std::string& bird_file, uint32_t,
                              bool reset_after) {
    chip_family = 1;
    return _get_fingerprint_imx(display, *this, serial_port, serial_number, bird_file, fingerprint,
                                reset_after);
}

bool Updater::Recover_Firmware(const std::string& serial_port, uint32_t build_number,
                               uint32_t baud_rate, uint32_t serial_number,
                               const std::string& bird_file, bool) {
    uint64_t started = aTime_GetMSTicks();
    Fingerprint fingerprint;
    // The fingerprint is read at 115200 without a reset afterwards, and its words are what the
    // server lookup below is keyed on.
    if (!Get_Fingerprint(fingerprint, serial_port, serial_number, bird_file, 115200, false)) {
        display.message(UpdaterDisplayInterface::Error, "Could not get Device Identifier");
        return false;
    }
    (void)baud_rate;
    uint32_t build = 0;
    // The server is asked only when no bird file was given; a non-zero build_number then overrides
    // the server's build, while with a file build stays 0.
    if (bird_file.empty()) {
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, serial_number, build,
                                                  server_url)) {
            display.message(UpdaterDisplayInterface::Error,
                            "Failed to retrieve recovery information from Pelmora server");
            return false;
        }
        if (build_number) build = build_number;
    }
    BirdFile image;
    try {
        // load_bird reports failure by throwing std::runtime_error, turned here into a message and
        // false.
        image = load_bird("Recovering", bird_file, serial_number, build, true);
    } catch (const std::runtime_error&) {
        display.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
        return false;
    }
    bool ok = false;
    if (chip_family == 1)
        ok = _recover_firmware_imx(display, image, serial_number, use_uei_bytes);
    else
        display.message(UpdaterDisplayInterface::Error, "Unknown device");
    // Elapsed time is shown on success and failure alike: 2345 ms of ticks prints as 2.3450 sec.
    display.message(UpdaterDisplayInterface::Info, "Update time: %.4f sec",
                    double(aTime_GetMSTicks() - started) / 1000.0);
    return ok;
}
