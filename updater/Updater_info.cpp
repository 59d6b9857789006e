// Updater - checking a BIRD file and showing what the store holds
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "BirdFile.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aFile.h"

namespace {

using enum UpdaterDisplayInterface::Level;

// The reason a file cannot serve an update, or empty when it can.
std::string birdProblem(const std::string& path, BirdFile& bird) {
    // Returns the first failing reason, in order: existence, header, load, block scan, block
    // count, info block. path is set before Load, which relies on it.
    if (!aFile_Exists(path.c_str())) return "file not found";
    if (!BirdFile::VerifyFile(path)) return "not a BIRD file (bad signature or format version)";
    bird.path = path;
    if (!bird.Load()) return "body cannot be read or inflated";
    if (!bird.ScanClean()) return "damaged block table: " + bird.ScanProblem();
    if (bird.blockCount == 0) return "no blocks";
    if (bird.FindBlocks(BLOCK_INFO).empty()) return "no info block";
    return {};
}

// Prints a header row, then one row per entry of bird.blocks, with each address in 8-digit hex.
void printBlocks(UpdaterDisplayInterface& display, const BirdFile& bird) {
    display.message(Info, "Blocks: %u", bird.blockCount);
    display.message(Info, "    %-5s %-5s %10s  %s", "Type", "Flags", "Length", "Address");
    for (const auto& b : bird.blocks)
        display.message(Info, "    %-5u %-5u %10u  0x%08X", b.type, b.flags, b.length, b.address);
}

// The version a stored file carries, or why it carries none.
std::string storedVersion(const std::string& path) {
    // A file that fails the header check is never opened for its version. A read that throws is
    // shown as damaged, so one bad file does not end the listing.
    if (!BirdFile::VerifyFile(path)) return "(not a BIRD file)";
    try {
        std::string v = BirdFile(path).GetVersion();
        return v.empty() ? "(no version)" : v;
    } catch (const std::exception&) {
        return "(damaged BIRD file)";
    }
}

// An empty store is still a success; only the message changes.
bool showDevices(UpdaterDisplayInterface& display, UpdaterStore& store) {
    auto devices = store.ListDevices();
    if (devices.empty()) {
        display.message(Info, "No devices stored in %s", store.BasePath().c_str());
        return true;
    }
    display.message(Info, "Devices in store %s:", store.BasePath().c_str());
    for (const auto& d : devices)
        display.message(Info, "    %s", d.c_str());
    return true;
}

bool showDevice(UpdaterDisplayInterface& display, UpdaterStore& store, uint32_t serial) {
    UpdaterStoreItem device;
    if (!store.FindDevice(serial, &device)) {
        display.message(Error, "No stored information for device [%08X]", serial);
        return false;
    }
    display.message(Info, "Stored information for device [%08X]:", serial);
    display.message(Info, "Settings:");
    // The settings are printed in whatever order Entries() yields them.
    for (const auto& [k, v] : device.settings.Entries())
        display.message(Info, "    %s=%s", k.c_str(), v.c_str());
    std::vector<UpdaterStoreItem> items;
    store.FindLocalBuilds(serial, items);
    // Sorts by name as text, so "100.bird" comes before "99.bird".
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    display.message(Info, "Local BIRD files:");
    bool any = false;
    for (const auto& item : items) {
        // Only file items are listed; "none" is printed when the device has none.
        if (item.kind != STORE_ITEM_FILE) continue;
        any = true;
        std::string version = storedVersion(item.Path());
        display.message(Info, "    %-15s\t%s", item.name.c_str(), version.c_str());
    }
    if (!any) display.message(Info, "    none");
    return true;
}

} // namespace

bool Updater::Check_BirdFile(const std::string& path) {
    if (path.empty()) {
        display.message(Error, "-C must name the BIRD file to check via -f");
        return false;
    }
    BirdFile bird;
    std::string problem = birdProblem(path, bird);
    if (!problem.empty()) {
        display.message(Error, "BIRD file %s is not valid: %s", path.c_str(), problem.c_str());
        return false;
    }
    display.message(Info, "BIRD file: %s", path.c_str());
    display.message(Info, "Build: %u", bird.GetBuild());
    display.message(Info, "Version: %s", bird.GetVersion().c_str());
    // With serial offsets present, the printed serial is the generic one in the file, which an
    // update replaces.
    display.message(Info, "Serial number: %08X%s", bird.GetSerialNumber(),
                    bird.hasSerialOffsets ? " (generic, personalised on update)" : "");
    display.message(Info, "Model: %s", bird.GetModel().c_str());
    if (bird.hasSerialOffsets)
        display.message(Info, "Serial number offsets: word 0x%08X, descriptor 0x%08X",
                        bird.serialNumberOffset, bird.descriptorOffset);
    printBlocks(display, bird);
    display.message(Info, "BIRD file is valid");
    return true;
}

bool Updater::Show_StoreInfo(uint32_t serial) {
    std::unique_ptr<UpdaterStore> store;
    try {
        store = std::make_unique<UpdaterStore>(store_path);
        // Serial 0 lists every device; any other serial shows that device. Exceptions thrown by
        // the listing itself, such as from FindLocalBuilds, are caught here too, and are reported
        // in the same words as a failed store creation.
        return serial == 0 ? showDevices(display, *store) : showDevice(display, *store, serial);
    } catch (const std::exception& e) {
        display.message(Error, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        "Show_StoreInfo", e.what());
        return false;
    }
}
