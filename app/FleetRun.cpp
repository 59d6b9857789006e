// FleetRun - -U --all and -U --fleet: many modules in one run, once or as a station
#include "FleetRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>
#include <thread>
#include <unistd.h>

#include "FleetConsole.h"
#include "UsbAccess.h"

namespace {

using enum UpdaterDisplayInterface::Level;
// How often a station looks for modules that appeared.
constexpr int kStationRoundMs = 2000;
constexpr int kStopPollMs = 100;

// SIGINT and SIGTERM set the stop flag instead of ending the process: they are blocked in
// every thread (the update threads and the link threads inherit the mask) and taken by
// one watcher, so no system call of an update is cut short by them.
class StopSignals {
  public:
    explicit StopSignals(std::atomic<bool>& stop) : stop(stop) {
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // A signal ignored on the way in (a background job of a shell) would never
        // arrive; blocked as they are, the default disposition ends nothing.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        watcher = std::thread([this] {
            timespec wait{0, kStopPollMs * 1000000L};
            while (!ended) {
                if (sigtimedwait(&set, nullptr, &wait) <= 0) continue;
                // A second one: the user will not wait for the modules running now.
                if (this->stop.exchange(true)) _exit(130);
            }
        });
    }
    // The signals stay blocked: one arriving after the watcher ended waits for the exit.
    ~StopSignals() {
        ended = true;
        watcher.join();
    }

  private:
    std::atomic<bool>& stop;
    std::atomic<bool> ended{false};
    sigset_t set;
    std::thread watcher;
};

FleetOptions optionsOf(const Parameters& p) {
    FleetOptions o;
    o.jobs = p.jobs;
    o.force = p.force;
    o.verify = p.verify;
    o.verify_timeout = p.verify_timeout;
    o.use_uei_bytes = p.use_uei_bytes;
    o.override = p.override;
    o.router_serial = p.router_serial;
    return o;
}

linkType transportOf(const Parameters& p) {
    return p.transport_given ? linkType(p.transport) : INVALID;
}

// What the modules of an --all run get; false after reporting why there is nothing.
bool sourceOf(const Parameters& p, UpdaterDisplayInterface& display, FleetSource& source) {
    source.bird_file = p.bird_file;
    source.download = p.commands.IsSet(CMD_GET);
    if (!RequestedBuild(p.build, source.build, display)) return false;
    if (source.bird_file.empty() && source.build == 0 && !source.download) {
        display.message(Error, "-U --all needs the firmware to load: -f FILE, -b BUILD or -G");
        return false;
    }
    return true;
}

// Keeps looking for modules and updates each that appears, once per appearance, until
// stopped.
void station(Updater& updater, const Parameters& p, const std::string& store, Fleet& fleet,
             const FleetSource& source, const std::vector<FleetLine>& manifest,
             const std::atomic<bool>& stop) {
    std::set<uint32_t> handled; // present and dealt with since it appeared
    while (!stop) {
        std::vector<DeviceInfo> found;
        // The USB context sees modules plugged in since it started only once restarted,
        // which may not happen under a module being updated on USB. Only this thread adds
        // modules, so none starts between the check and the restart.
        if (!fleet.UsbBusy()) RefreshUsbContext();
        {
            UsbContextUse use;
            found = updater.Find_Devices(transportOf(p));
            std::set<uint32_t> present;
            for (DeviceInfo& info : found) {
                uint32_t serial = info.spec.serialNumber;
                present.insert(serial);
                if (handled.count(serial) || fleet.Busy(serial)) continue;
                FleetSource s = source;
                if (!p.fleet.empty()) {
                    auto line =
                        std::find_if(manifest.begin(), manifest.end(),
                                     [&](const FleetLine& l) { return l.serial == serial; });
                    if (line == manifest.end()) continue; // not one of ours
                    s = line->source;
                }
                handled.insert(serial);
                updater.Read_Device(info);
                fleet.Add(Fleet_PlanOne(store, info, s, p.override));
            }
            // Gone since: its next appearance is a new one.
            for (auto it = handled.begin(); it != handled.end();)
                it = present.count(*it) || fleet.Busy(*it) ? std::next(it) : handled.erase(it);
        }
        for (int waited = 0; waited < kStationRoundMs && !stop; waited += kStopPollMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
}

// False, with the message, for options a fleet run cannot combine.
bool optionsAgree(const Parameters& p, UpdaterDisplayInterface& display) {
    if (p.all && !p.fleet.empty()) {
        display.message(Error, "Choose one of --all and --fleet");
        return false;
    }
    if (p.transport == TRANSPORT_RECOVER) {
        display.message(Error, "Recovery updates one module at a time: -t RECOVER with -d");
        return false;
    }
    if (p.wait && p.router_serial) {
        display.message(Error, "--wait finds modules on USB and TCP/IP only, not behind -r");
        return false;
    }
    return true;
}

// Plans the modules present now and hands them to the fleet; false when planning fails.
bool planOnce(Updater& updater, const Parameters& p, UpdaterDisplayInterface& display,
              const FleetSource& source, const std::vector<FleetLine>& manifest, Fleet& fleet) {
    std::vector<FleetItem> items;
    if (p.all) {
        std::string error;
        if (!Fleet_PlanAll(updater, transportOf(p), p.router_serial, source, p.override, items,
                           error)) {
            display.message(Error, "%s", error.c_str());
            return false;
        }
    } else {
        items = Fleet_PlanManifest(updater, transportOf(p), p.router_serial, manifest, p.override);
    }
    if (items.empty()) display.message(Info, "No modules found");
    for (const FleetItem& item : items)
        fleet.Add(item);
    return true;
}

} // namespace

bool IsFleetRun(const Parameters& p) {
    return p.all || !p.fleet.empty();
}

int RunFleet(Updater& updater, const Parameters& p, UpdaterDisplayInterface& display,
             const std::string& store) {
    if (!optionsAgree(p, display)) return 1;
    FleetSource source;
    std::vector<FleetLine> manifest;
    if (p.all && !sourceOf(p, display, source)) return 1;
    if (!p.fleet.empty()) {
        std::string error;
        if (!Fleet_ReadManifest(p.fleet, manifest, error)) {
            display.message(Error, "%s", error.c_str());
            return 1;
        }
    }

    std::atomic<bool> stop{false};
    StopSignals signals(stop);
    FleetConsole console(p.json);
    std::vector<FleetResult> results;
    {
        Fleet fleet(updater.serverUrl(), store, optionsOf(p), console, stop);
        if (p.wait) {
            display.message(Info, "Waiting for modules; Ctrl+C ends");
            station(updater, p, store, fleet, source, manifest, stop);
        } else {
            if (!planOnce(updater, p, display, source, manifest, fleet)) return 1;
        }
        results = fleet.Finish();
    }
    if (stop && !p.wait) display.message(Error, "Interrupted: no further module was started");
    if (p.json)
        printf("%s\n", FleetJson(results).c_str());
    else
        printf("\n%s", FleetSummary(results).c_str());
    // A run cut short left modules it was asked to update; a station ends so normally.
    for (const FleetResult& r : results)
        if (r.outcome == FleetOutcome::Failed || (!p.wait && r.reason == kInterrupted)) return 1;
    return 0;
}
