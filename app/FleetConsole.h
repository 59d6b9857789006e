// FleetConsole - what a run of many modules shows: live or plain lines, the table, JSON
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Fleet.h"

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
