// FleetRun - -U --all and -U --fleet: many modules in one run, once or as a station
#pragma once

#include <memory>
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

// The run on the console: on a terminal one live line per module being updated (serial,
// model, stage, bar, rate), otherwise one plain line per module and stage; a result line
// per module as it ends. With json all of it goes to standard error.
class FleetConsole : public FleetObserver {
  public:
    explicit FleetConsole(bool json);
    ~FleetConsole() override;
    void started(const FleetItem& item) override;
    void stage(const FleetItem& item, const char* stage) override;
    void progress(const FleetItem& item, double fraction) override;
    void error(const FleetItem& item, const char* text) override;
    void finished(const FleetResult& result) override;

  private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

// The summary table and the JSON document of a run's results.
std::string FleetSummary(const std::vector<FleetResult>& results);
std::string FleetJson(const std::vector<FleetResult>& results);
