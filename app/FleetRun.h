// FleetRun - -U --all and -U --fleet: many modules in one run, once or as a station
#pragma once

#include <string>
#include <vector>

#include "Fleet.h"
#include "Parameters.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

// True when the command line asks for many modules (--all or --fleet).
bool IsFleetRun(const Parameters& p);

// Runs it; answers the exit status: 1 when any module failed or the run could not start.
int RunFleet(Updater& updater, const Parameters& p, UpdaterDisplayInterface& display,
             const std::string& store);
