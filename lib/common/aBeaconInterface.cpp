// aBeaconInterface - the one process-wide network interface CZMQ's beacons use, under a lock
#include "aBeaconInterface.h"

#include <czmq.h>

#include <cstring>
#include <mutex>

#include "aNet.h"

namespace {

constexpr size_t kBackupRoom = 100;

// Guards the CZMQ interface setting and the saved copy; every locking call below takes it, and
// only unlock or restoreAndUnlock releases it.
std::mutex _interfaceLock;
// Written only by a holder of the lock.
std::string& backup() {
    static std::string b;
    return b;
}

// A null text is refused; "" and "*" pass without parsing; anything else must parse as an IPv4
// address.
bool acceptable(const char* text) {
    if (!text) return false;
    if (text[0] == 0 || strcmp(text, "*") == 0) return true;
    uint32_t address = 0;
    return aNet_ParseAddress(text, &address);
}

} // namespace

bool zBeaconInterface_setAndLock(const char* text) {
    if (!acceptable(text)) return false;
    _interfaceLock.lock();
    zsys_set_interface(text);
    return true;
}

void zBeaconInterface_unlock() {
    _interfaceLock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* text) {
    if (!acceptable(text)) return false;
    _interfaceLock.lock();
    backup().reserve(kBackupRoom);
    // Saved under the lock before the new value is set, so restoreAndUnlock puts back the value in
    // force when this caller took the lock.
    backup() = zsys_interface();
    zsys_set_interface(text);
    return true;
}

void zBeaconInterface_restoreAndUnlock() {
    zsys_set_interface(backup().c_str());
    _interfaceLock.unlock();
}

std::string zBeaconInterface_get() {
    return zsys_interface();
}

std::string zBeaconInterface_getAndLock() {
    // Returns with the lock still held; the caller releases it with zBeaconInterface_unlock.
    _interfaceLock.lock();
    return zsys_interface();
}

std::string zBeaconInterface_getBackup() {
    return backup();
}

std::string zBeaconInterface_getBackupAndLock() {
    _interfaceLock.lock();
    return backup();
}
