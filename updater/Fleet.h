// Fleet - updating many modules in one run: which modules, with what, and the run
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceInfo.h"
#include "UpdaterDisplayInterface.h"
#include "aDiscovery.h"

class Updater;

// The firmware one module gets.
struct FleetSource {
    std::string bird_file; // this file; when empty:
    uint32_t build = 0;    // this build from the module's store (0 with download: the
                           // server's current build)
    bool download = false; // fetched from the update server into the store first
};

// One module of the run.
struct FleetItem {
    uint32_t serial = 0;
    bool found = false; // discovery listed it; info holds what it reported then
    DeviceInfo info;
    FleetSource source;
    uint32_t target_build = 0;   // the build it gets, when known before the download
    uint32_t firmware_bytes = 0; // the firmware it gets, when known: for the rate shown
    std::string skip;            // not updated, for this reason (another model, say)
};

enum class FleetOutcome { Updated, Current, Failed, Skipped };
// The reason of a module skipped because the run was stopped before it started.
constexpr const char* kInterrupted = "interrupted";
const char* FleetOutcomeName(FleetOutcome outcome);

struct FleetVersion {
    bool known = false;
    uint32_t build = 0;
    std::string version;
};

struct FleetResult {
    uint32_t serial = 0;
    std::string model; // empty when the module was not found
    FleetVersion before, after;
    double seconds = 0;
    FleetOutcome outcome = FleetOutcome::Skipped;
    std::string reason; // why it failed or was skipped
};

// Hears how the run goes. Called from the update threads, one call at a time.
class FleetObserver {
  public:
    virtual ~FleetObserver() = default;
    virtual void started(const FleetItem& item) = 0;
    virtual void stage(const FleetItem& item, const char* stage) = 0;
    // fraction in 0..1 of the transfer stage running now.
    virtual void progress(const FleetItem& item, double fraction) = 0;
    // A message the module's update reported at level Error.
    virtual void error(const FleetItem& item, const char* text) = 0;
    virtual void finished(const FleetResult& result) = 0;
};

struct FleetOptions {
    int jobs = 4;
    bool force = false; // also update modules that run the target build already
    bool verify = true;
    int verify_timeout = 30;
    bool use_uei_bytes = true;
    bool override = false;
    uint32_t router_serial = 0; // the modules sit behind this router
};

// The modules found on the transports (INVALID: USB, then TCP/IP) or behind the router,
// each with the firmware the source gives it; modules the firmware does not fit are
// planned as skipped. False, with the reason in error, when the source is unusable.
bool Fleet_PlanAll(Updater& updater, linkType link_type, uint32_t router_serial,
                   const FleetSource& source, bool override, std::vector<FleetItem>& items,
                   std::string& error);

// The one module found, with the firmware the source gives it (or the reason it is
// skipped); the same choices as Fleet_PlanAll.
FleetItem Fleet_PlanOne(const std::string& store_path, const DeviceInfo& info,
                        const FleetSource& source, bool override);

// One line of a manifest: SERIAL [FILE|BUILD].
struct FleetLine {
    uint32_t serial = 0;
    FleetSource source;
};
// Reads a manifest: one module a line, blank lines and # comments ignored; a relative
// FILE is taken from the manifest's folder. False, with the reason in error.
bool Fleet_ReadManifest(const std::string& path, std::vector<FleetLine>& lines, std::string& error);
// The same over a manifest's text; name heads its messages, folder is put before a
// relative FILE.
bool Fleet_ParseManifest(const std::string& text, const std::string& name,
                         const std::string& folder, std::vector<FleetLine>& lines,
                         std::string& error);
// The manifest's modules, matched with the modules found; one not found is planned so
// (it fails as "not found").
std::vector<FleetItem> Fleet_PlanManifest(Updater& updater, linkType link_type,
                                          uint32_t router_serial,
                                          const std::vector<FleetLine>& lines, bool override);

// Runs the updates, at most jobs at once. Every module has its own links; modules on
// USB are updated one after another (the shared USB context is restarted to find a module
// that came back), and so are the modules behind one router. Once stop is set no module
// is started any more; those running end as they would.
class Fleet {
  public:
    Fleet(std::string server_url, std::string store_path, FleetOptions options,
          FleetObserver& observer, const std::atomic<bool>& stop);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Queues one module; a planned skip or an absent module is answered at once.
    void Add(const FleetItem& item);
    // True while the module with that serial number is queued or being updated.
    bool Busy(uint32_t serial);
    // True while a module on USB is queued or being updated: the USB context must not be
    // restarted under it.
    bool UsbBusy();
    // Waits until every queued module is done; the results in the order they were added.
    std::vector<FleetResult> Finish();

  private:
    struct Job {
        FleetItem item;
        size_t slot = 0; // where its result goes
        std::string lane;
    };
    void work();
    FleetResult run(const FleetItem& item);
    void done(const Job& job, const FleetResult& result);

    std::string server_url, store_path;
    FleetOptions options;
    FleetObserver& observer;
    const std::atomic<bool>& stop;

    std::mutex lock; // guards everything below, and serialises the observer's calls
    std::condition_variable changed;
    std::deque<Job> queue;
    std::map<std::string, bool> laneBusy;
    std::map<uint32_t, int> busy; // serial number: queued or running
    int usbBusy = 0;              // modules on USB queued or running
    std::vector<FleetResult> results;
    int running = 0;
    bool closing = false;
    std::vector<std::thread> workers;
};
