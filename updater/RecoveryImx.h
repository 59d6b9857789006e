// RecoveryImx - the i.MX half of fingerprinting and recovery, reached through the
// chip's serial download protocol and the recovery loader it starts
#pragma once

#include <cstdint>
#include <string>

#include "BirdFile.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"

class Updater;

// Loads the recovery loader into the chip (serial_port "USB" selects HID), then reads
// the chip's identifier from the running loader; resets the chip after when asked.
// stray_bytes: what an earlier probe sent on the same serial port.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& serial_port, uint32_t serial_number,
                          const std::string& bird_file, Fingerprint& fingerprint, bool reset_after,
                          uint64_t stray_bytes = 0);

// Writes the image's firmware through the recovery loader that the fingerprint step
// left running, once that loader has shown it runs on the fingerprinted chip.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image,
                           uint32_t serial_number, bool use_uei_bytes,
                           const Fingerprint& fingerprint);
