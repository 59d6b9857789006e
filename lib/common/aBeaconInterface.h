// aBeaconInterface - the one process-wide network interface CZMQ's beacons use, under a lock
#pragma once

#include <string>

// CZMQ reads its interface setting when a beacon is configured, so whoever configures a
// beacon holds this lock from setting the interface until the beacon has taken it.
// Accepted values: an IPv4 address in dotted form, "" or "*". The lock is not
// re-entrant; only a caller holding it from a successful locking call unlocks.

// False, without locking, for an unacceptable value; else locks and sets it.
bool zBeaconInterface_setAndLock(const char* text);
void zBeaconInterface_unlock();
// As setAndLock, saving the current value first.
bool zBeaconInterface_backupSetAndLock(const char* text);
// Sets the saved value back and unlocks.
void zBeaconInterface_restoreAndUnlock();

std::string zBeaconInterface_get();
std::string zBeaconInterface_getAndLock();
std::string zBeaconInterface_getBackup();
std::string zBeaconInterface_getBackupAndLock();
