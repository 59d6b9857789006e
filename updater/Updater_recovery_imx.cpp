// RecoveryImx - the i.MX half of fingerprinting and recovery: the ROM's serial download
// protocol starts a recovery loader, and the loader is reached as a module on USB
#include "RecoveryImx.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "aUsbContext.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "Updater.h"
#include "aProtocol.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "aDiscovery.h"
#include "aTime.h"
#include "SystemClass.h"

using Pelmora::Corvane::Module;
using Pelmora::Corvane::SystemClass;

namespace {

using enum UpdaterDisplayInterface::Level;
constexpr uint32_t kDefaultRecoverySerial = aPROTOCOL_LOADER_SERIAL;
constexpr uint32_t kDefaultLoaderStart = 0x20000400;
constexpr const char* kUsbPort = "USB";
constexpr int kConnectAttempts = 15;
constexpr uint32_t kConnectPauseMs = 1000;
constexpr uint8_t kIdentifierOption = 39;

uint32_t bigEndian(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// A loader block too short for its address would be read past its end; such a file is
// refused whole before the chip hears anything.
bool loaderBlocksUsable(UpdaterDisplayInterface& display, const BirdFile& image) {
    int number = 0;
    for (const BirdBlock& b : image.FindBlocks(BLOCK_LOADER)) {
        if (b.length < 4) {
            display.message(Error, "Loader block %d holds %u bytes, too few for its address",
                            number, b.length);
            return false;
        }
        number++;
    }
    return true;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image,
                               const std::string& serial_port, uint64_t stray_bytes) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    if (!loaderBlocksUsable(display, image)) return aErrParam;
    // Told to jump without a loader, the chip would run whatever its RAM holds.
    if (image.FindBlocks(BLOCK_LOADER).empty()) {
        display.message(Error, "The recovery image %s holds no loader", image.path.c_str());
        return aErrParam;
    }
    SDPLoader loader;
    if (serial_port == kUsbPort) {
        loader.setLoader(new HID_SDPLoader(HID_SDPLoader::kVendorId, HID_SDPLoader::kProductId));
    } else {
        auto* uart = new Serial_SDPLoader(serial_port.c_str());
        uart->strayBytes(stray_bytes);
        loader.setLoader(uart);
    }
    if (loader.init() != aErrNone) return aErrNotReady;
    int number = 0;
    for (const BirdBlock& b : image.FindBlocks(BLOCK_LOADER)) {
        uint32_t address = bigEndian(b.data);
        std::vector<uint8_t> payload(b.data + 4, b.data + b.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number,
                 payload.size(), int(address));
        if (loader.writeLoader(payload, address) != SDPLoader::Success) return aErrConnection;
        number++;
    }
    uint32_t start = kDefaultLoaderStart;
    auto starts = image.FindBlocks(BLOCK_LOADER_START);
    if (!starts.empty() && starts.front().length >= 4) start = bigEndian(starts.front().data);
    loader.startLoader(start);
    return aErrNone;
}

// The recovery image of the fingerprint step; false when there is none to use.
bool chooseImage(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                 uint32_t serial, const std::string& bird_file, BirdFile& image) {
    UpdaterStoreItem device;
    bool known = store.FindDevice(serial, &device);
    std::string file;
    if (!bird_file.empty()) {
        if (serial == kDefaultRecoverySerial) {
            display.message(
                Error,
                "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    } else if (known) {
        file = device.settings.GetString(kSettingLatestDownload, "");
    } else {
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        uint32_t build = updater.Download_Firmware(serial, "", false, false);
        if (build) {
            file = std::to_string(build) + ".bird";
            store.FindDevice(serial, &device); // the item of the download, when it was kept
        }
        display.mute_messages(false);
    }
    try {
        image = bird_file.empty() ? device.ReadBirdFile(file) : BirdFile(bird_file);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
    return true;
}

bool countLoader(const linkSpec* spec, bool* found, void* context) {
    *found = true;
    if (spec->serialNumber == kDefaultRecoverySerial) ++*static_cast<int*>(context);
    return true;
}

// Two boards in recovery at once answer under the same serial number: which one a
// connection reaches is chance, so the flow asks for one at a time. allowed: the
// loaders this step may see (0 before it starts one, 1 after).
bool loadersAtMost(UpdaterDisplayInterface& display, int allowed) {
    int loaders = 0;
    aDiscovery_EnumerateModules(USB, countLoader, &loaders, 0);
    if (loaders <= allowed) return true;
    display.message(Error,
                    "%d recovery loader(s) already attached (serial number %08X): attach one "
                    "board at a time",
                    loaders, kDefaultRecoverySerial);
    return false;
}

bool readIdentifier(Module& module, Fingerprint& fingerprint) {
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t i = 0; i < 4; i++) {
        uint32_t word = 0;
        if (system.getUEI32(kIdentifierOption, i, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(i));
            return false;
        }
        fingerprint.word[3 - i] = word;
    }
    return true;
}

// The running loader, found by serial number over USB; the USB context is dropped
// before every third attempt so that a device that came up late is listed.
bool connectLoader(Module& module, uint32_t serial) {
    for (int attempt = 1; attempt <= kConnectAttempts; attempt++) {
        if (attempt % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Corvane_libusb_exit();
        }
        if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected()) return true;
        module.disconnect();
        if (attempt < kConnectAttempts) aTime_MSSleep(kConnectPauseMs);
    }
    return false;
}

} // namespace

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& serial_port, uint32_t serial_number,
                          const std::string& bird_file, Fingerprint& fingerprint, bool reset_after,
                          uint64_t stray_bytes) {
    auto store = Updater::_createUpdaterStore(display, updater.storePath(), "_get_fingerprint_imx");
    if (!store) return false;
    if (serial_number == 0) serial_number = kDefaultRecoverySerial;
    BirdFile image;
    if (!chooseImage(display, updater, *store, serial_number, bird_file, image)) return false;
    // A loader already running belongs to another board: this chip's ROM is there to
    // start its own (a chip whose loader runs has no ROM to talk to).
    if (!loadersAtMost(display, 0)) return false;
    if (_transfer_recovery_loader(display, image, serial_port, stray_bytes) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    Module module(0, 0);
    if (Updater::_disableEther(module, display) != aErrNone) return false;
    if (!connectLoader(module, serial_number)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    if (!loadersAtMost(display, 1) || !readIdentifier(module, fingerprint)) return false;
    if (reset_after) {
        SystemClass system;
        system.init(&module, 0);
        system.reset();
    }
    return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image,
                           uint32_t serial_number, bool use_uei_bytes,
                           const Fingerprint& fingerprint) {
    Module module(0, 0);
    aErr err = Updater::_disableEther(module, display);
    if (err == aErrNone) {
        bool connected = false;
        for (int round = 1; round <= kConnectAttempts && !connected; round++) {
            connected = module.discoverAndConnect(USB, kDefaultRecoverySerial) == aErrNone &&
                        module.isConnected();
            if (!connected) {
                module.disconnect();
                connected = module.discoverAndConnect(USB, serial_number) == aErrNone &&
                            module.isConnected();
            }
            if (!connected) {
                module.disconnect();
                if (round < kConnectAttempts) aTime_MSSleep(kConnectPauseMs);
            }
        }
        if (!connected) {
            display.message(Error, "Could not connect to device");
            return false;
        }
        // The firmware goes only to the chip whose fingerprint chose it.
        Fingerprint found;
        if (!loadersAtMost(display, 1)) return false;
        if (!readIdentifier(module, found)) {
            display.message(Error, "Could not read the recovery loader's identifier");
            return false;
        }
        if (memcmp(found.word, fingerprint.word, sizeof found.word) != 0) {
            display.message(Error,
                            "The recovery loader on USB runs on chip [ %08X %08X %08X %08X ], not "
                            "on the fingerprinted [ %08X %08X %08X %08X ]: attach one board at "
                            "a time",
                            found.word[0], found.word[1], found.word[2], found.word[3],
                            fingerprint.word[0], fingerprint.word[1], fingerprint.word[2],
                            fingerprint.word[3]);
            return false;
        }
        err = _transfer_firmware(display, module, image, false, use_uei_bytes);
    }
    if (err != aErrNone) {
        display.message(Error, "Failed to transfer firmware");
        return false;
    }
    return true;
}
