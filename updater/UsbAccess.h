// UsbAccess - what to tell a user whose modules on USB may not be opened
#pragma once

#include "UpdaterDisplayInterface.h"

// Reports, at level Error, that a module's USB node could not be opened for lack of
// permission and how to grant it: the udev rule, the group, a replug.
void ReportUsbPermission(UpdaterDisplayInterface& display);
