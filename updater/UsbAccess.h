// UsbAccess - what to tell a user whose modules on USB may not be opened
#pragma once

#include "UpdaterDisplayInterface.h"

// Reports, at level Error, that a module's USB node could not be opened for lack of
// permission and how to grant it: the udev rule, the group, a replug.
void ReportUsbPermission(UpdaterDisplayInterface& display);

#include <shared_mutex>

// The process shares one USB context. Restarting it (the only way it sees a module that
// left the bus and came back) must not happen while another thread enumerates or reads
// modules through it: such users hold a UsbContextUse for the time they need it.
void RefreshUsbContext();
class UsbContextUse {
  public:
    UsbContextUse();
    ~UsbContextUse();
    UsbContextUse(const UsbContextUse&) = delete;
    UsbContextUse& operator=(const UsbContextUse&) = delete;
};
