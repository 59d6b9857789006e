// Updater - the device listing over USB and TCP/IP, and the module steps it shares
#include <algorithm>
#include <vector>

#include "Log.h"
#include "Module.h"
#include "Updater.h"
#include "UsbAccess.h"
#include "aDefs.h"
#include "aDiscoveryBackend.h"
#include "aVersion.h"
#include "SystemClass.h"

using Pelmora::Corvane::aLoomConfig;
using Pelmora::Corvane::Module;
using Pelmora::Corvane::SystemClass;

namespace {

constexpr uint8_t kFirstAddress = 2; // replaced by what the module says
constexpr size_t kNameBuffer = 32;

// Enumeration callback: copies each spec it is handed into the DeviceInfo vector passed as
// context, and returns true for every spec so that no listed module ends the walk early.
bool discoveredDevice(const linkSpec* spec, bool* found, void* context) {
    auto* list = static_cast<std::vector<DeviceInfo>*>(context);
    DeviceInfo info;
    info.spec = *spec;
    list->push_back(info);
    *found = true;
    return true;
}

// Connects to one listed module and reads what the list shows; failures stay in the
// record.
void readDevice(DeviceInfo& info, UpdaterDisplayInterface& display) {
    // The model name comes from the spec alone, so it is filled in before connecting and a module
    // that cannot be reached still shows its model.
    info.model_name = aDefs_GetModelName(info.spec.model);
    Module module(kFirstAddress, 0);
    if (Updater::_disableEther(module, display) != aErrNone) return;
    info.error = module.connectFromSpec(info.spec);
    if (module.isConnected()) {
        info.build = Updater::_get_build_number(module);
        info.error = Updater::_get_version(module, info);
        // The name step needs major, minor and patch, which only a successful version read fills
        // in.
        if (info.error == aErrNone) info.error = Updater::_get_device_name(module, info);
    }
    module.disconnect();
}

} // namespace

std::vector<DeviceInfo> Updater::Discover_Devices(linkType link_type) {
    bool refused = false;
    std::vector<DeviceInfo> list = Find_Devices(link_type, &refused);
    for (DeviceInfo& info : list) {
        Read_Device(info);
        // Once true, refused stays true: the USB enumeration's refusal or any one module's
        // permission error leads to a single report after the loop.
        refused = refused || info.error == aErrPermission;
    }
    if (refused) ReportUsbPermission(display);
    return list;
}

std::vector<DeviceInfo> Updater::Find_Devices(linkType link_type, bool* refused) {
    std::vector<linkType> types{link_type};
    // INVALID stands for both kinds: USB is listed first, then TCP/IP, into the same vector.
    if (link_type == INVALID) types = {USB, TCPIP};
    std::vector<DeviceInfo> list;
    for (linkType type : types) {
        aDiscovery_EnumerateModules(type, discoveredDevice, &list, aLINK_LOOPBACK);
        // Only the USB pass sets the flag, and only when the caller passed a pointer for it.
        if (type == USB && refused) *refused = aDiscovery_USBRefused() > 0;
    }
    return list;
}

void Updater::Read_Device(DeviceInfo& info) {
    readDevice(info, display);
}

// Turns the module's network configuration off, local only and on the loopback interface; each
// caller runs this on a fresh Module before connecting it.
aErr Updater::_disableEther(Module& module, UpdaterDisplayInterface& display) {
    aLoomConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    config.assignedPort = 0;
    config.networkInterface = aLINK_LOOPBACK;
    aErr err = module.setConfig(config);
    if (err != aErrNone)
        display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
    return err;
}

uint32_t Updater::_get_build_number(Module& module) {
    uint32_t build = 0;
    // A failed read gives 0, so a build of 0 in a record means it could not be read.
    return module.getBuild(&build) == aErrNone ? build : 0;
}

aErr Updater::_get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t packed = 0;
    aErr err = system.getVersion(&packed);
    if (err != aErrNone) return err;
    info.major = aVersion_ParseMajor(packed);
    info.minor = aVersion_ParseMinor(packed);
    info.patch = aVersion_ParsePatch(packed);
    uint8_t address = 0;
    err = system.getModule(&address);
    if (err != aErrNone) return err;
    info.spec.module = address;
    err = system.getRouter(&address);
    // The router address is stored only on success, but its error is still returned.
    if (err == aErrNone) info.spec.router = address;
    return err;
}

aErr Updater::_get_device_name(Module& module, DeviceInfo& info) {
    // Older firmware has no name option. Legacy patch numbers run past 255: saturate
    // rather than let 2.10.256 compare as 2.10.0.
    uint8_t patch = uint8_t(std::min<uint32_t>(info.patch, 255));
    // Firmware below 2.10.4 returns no error and leaves the name as it was: 2.10.3 skips the read,
    // while a legacy 2.10.300 saturates to 2.10.255 and reads it.
    if (!aVersion_IsAtLeastCompare(info.major, info.minor, patch, 2, 10, 4)) return aErrNone;
    SystemClass system;
    system.init(&module, 0);
    uint8_t buffer[kNameBuffer];
    size_t length = 0;
    aErr err = system.getName(buffer, sizeof buffer, &length);
    // The name takes exactly the length the module reported, not a NUL-terminated string.
    if (err == aErrNone) info.name.assign(reinterpret_cast<const char*>(buffer), length);
    return err;
}
