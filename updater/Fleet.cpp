// Fleet - updating many modules in one run: planning, the manifest, the update threads
#include "Fleet.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>

#include "BirdFile.h"
#include "Log.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aDefs.h"

namespace {

// Eight uppercase, zero-padded hex digits, e.g. 0x1A gives "0000001A"; this form appears in lanes,
// messages and store paths.
std::string hex8(uint32_t value) {
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Modules found directly or behind the router, each once (a module on USB and TCP/IP
// is taken where it was found first: USB).
std::vector<DeviceInfo> findModules(Updater& updater, linkType link_type, uint32_t router) {
    std::vector<DeviceInfo> found = router ? updater.Discover_CVNetwork_Devices(router, link_type)
                                           : updater.Discover_Devices(link_type);
    std::vector<DeviceInfo> out;
    std::set<uint32_t> seen;
    // set::insert returns false for a serial already seen, so later repeats are dropped while the
    // discovery order is kept.
    for (const DeviceInfo& d : found)
        if (seen.insert(d.spec.serialNumber).second) out.push_back(d);
    return out;
}

FleetVersion versionOf(const DeviceInfo& info) {
    FleetVersion v;
    // A build of 0 means the module's build could not be read, so the version is not known and
    // cannot match a target.
    v.known = info.error == aErrNone && info.build != 0;
    v.build = info.build;
    // For example major 2, minor 1, patch 7 gives "2.1.7".
    v.version = std::to_string(info.major) + "." + std::to_string(info.minor) + "." +
                std::to_string(info.patch);
    return v;
}

// Why the file does not fit the module; empty when it does.
std::string misfit(const BirdFile& bird, const DeviceInfo& info, bool override) {
    // override skips only the model check, never the serial check.
    if (!override && !bird.ValidateModel(info.model_name.c_str()))
        return "model " + info.model_name + "; the file is for " + bird.GetModel();
    // A file without a serial-offsets block cannot be re-serialized, so its info block's serial
    // number must be the module's own.
    if (!bird.hasSerialOffsets && bird.GetSerialNumber() != info.spec.serialNumber)
        return "the file is for module " + hex8(bird.GetSerialNumber());
    return {};
}

bool isDecimal(const std::string& s) {
    // The limit of 10 digits keeps stoull from overflowing; "4294967296" passes here and is then
    // refused by the UINT32_MAX check.
    return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

// Passes a module's update messages, progress and stages to the observer.
class ModuleDisplay : public UpdaterDisplayInterface {
  public:
    ModuleDisplay(FleetObserver& observer, std::mutex& lock, const FleetItem& item)
        : observer(observer), lock(lock), item(item) {}
    void display_progress(bool) override {}
    void update_progress(double fraction, const char*) override {
        // A redraw per chunk would flood the observer; whole per cents are enough.
        int percent = int(fraction * 100);
        // Example: fractions 0.421 and then 0.428 are both 42 percent, so the second is dropped.
        if (percent == lastPercent) return;
        lastPercent = percent;
        // The mutex is the Fleet's own lock, so calls from several update threads reach the
        // observer one at a time.
        std::lock_guard<std::mutex> hold(lock);
        observer.progress(item, fraction);
    }
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override {
        // Goes only to the log, so it does not take the lock.
        Log::log(DEBUG_Updater, "%08X: %s\n", item.serial, text);
    }
    void error_message(const char* text) override {
        last = text;
        std::lock_guard<std::mutex> hold(lock);
        observer.error(item, text);
    }
    void update_stage(const char* stage) override {
        // Resetting to -1 makes the first progress report of a new stage pass even when its
        // percentage equals the last one shown.
        lastPercent = -1;
        lastStage = stage;
        std::lock_guard<std::mutex> hold(lock);
        observer.stage(item, stage);
    }
    // Why the update failed: its last error message, else the stage it failed in.
    std::string reason() const {
        if (!last.empty()) return last;
        if (!lastStage.empty()) return "the update failed in its " + lastStage + " stage";
        return "the update failed";
    }

  private:
    FleetObserver& observer;
    std::mutex& lock;
    const FleetItem& item;
    std::string last, lastStage;
    int lastPercent = -1;
};

} // namespace

namespace {
const char* const kUsbLane = "usb";
}

const char* FleetOutcomeName(FleetOutcome outcome) {
    switch (outcome) {
    case FleetOutcome::Updated:
        return "updated";
    case FleetOutcome::Current:
        return "current";
    case FleetOutcome::Failed:
        return "failed";
    case FleetOutcome::Skipped:
        return "skipped";
    }
    // Reached only for a value that matches no enumerator.
    return "?";
}

// Sums whole block lengths, so each block's 4-byte load address is counted.
static uint32_t firmwareBytes(const BirdFile& bird) {
    uint32_t total = 0;
    for (const BirdBlock& b : bird.FindBlocks(BLOCK_FIRMWARE))
        total += b.length;
    return total;
}

// A non-empty skip string marks an item that will not be updated. The file is read here only to
// plan: its build, size and fit to the module.
FleetItem Fleet_PlanOne(const std::string& store_path, const DeviceInfo& info,
                        const FleetSource& source, bool override) {
    FleetItem item;
    item.serial = info.spec.serialNumber;
    item.found = true;
    item.info = info;
    item.source = source;
    item.target_build = source.build;
    if (info.error != aErrNone) {
        item.skip = std::string("cannot read it: ") + aError_GetErrorDescription(info.error);
        return item;
    }
    // A download source has no file yet; whether the module is current is decided in run once the
    // build is known.
    if (source.download) return item;
    // A given file, or the build from the module's own store: a module without it is
    // not one this run updates.
    std::string path = source.bird_file;
    if (path.empty())
        path = store_path + "/" + hex8(item.serial) + "/" + std::to_string(source.build) + ".bird";
    try {
        BirdFile bird(path);
        // With a given file, the target comes from the file's info block and replaces
        // source.build.
        if (!source.bird_file.empty()) item.target_build = bird.GetBuild();
        item.firmware_bytes = firmwareBytes(bird);
        item.skip = misfit(bird, info, override);
    } catch (const std::exception&) {
        item.skip = source.bird_file.empty()
                        ? "build " + std::to_string(source.build) + " is not in its store"
                        : "cannot read the BIRD file " + source.bird_file;
    }
    return item;
}

bool Fleet_PlanAll(Updater& updater, linkType link_type, uint32_t router_serial,
                   const FleetSource& source, bool override, std::vector<FleetItem>& items,
                   std::string& error) {
    // A given file is header-checked once, before discovery, so a bad file fails the whole plan
    // instead of skipping every module.
    if (!source.bird_file.empty() && !BirdFile::VerifyFile(source.bird_file)) {
        error = "Cannot read the BIRD file " + source.bird_file;
        return false;
    }
    for (const DeviceInfo& info : findModules(updater, link_type, router_serial))
        items.push_back(Fleet_PlanOne(updater.storePath(), info, source, override));
    return true;
}

bool Fleet_ReadManifest(const std::string& path, std::vector<FleetLine>& lines,
                        std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "Cannot read the manifest " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Keeps the directory with its trailing slash, e.g. "lists/a.txt" gives "lists/"; without a
    // slash it is empty, so relative file names resolve from the current directory.
    std::string folder =
        path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/') + 1);
    return Fleet_ParseManifest(text.str(), path, folder, lines, error);
}

bool Fleet_ParseManifest(const std::string& manifest, const std::string& name,
                         const std::string& folder, std::vector<FleetLine>& lines,
                         std::string& error) {
    std::istringstream in(manifest);
    std::set<uint32_t> seen;
    std::string text;
    for (int number = 1; std::getline(in, text); number++) {
        std::string where = name + " line " + std::to_string(number) + ": ";
        // Everything from '#' on is a comment, so comment-only and blank lines yield no first word
        // and are skipped.
        if (size_t hash = text.find('#'); hash != std::string::npos) text.erase(hash);
        std::istringstream words(text);
        std::string serial, what, extra;
        if (!(words >> serial)) continue;
        words >> what >> extra;
        if (!extra.empty()) {
            error = where + "more than SERIAL [FILE|BUILD]";
            return false;
        }
        // The "0x" prefix is removed only when digits follow; "0x" alone stays and fails the hex
        // check.
        if (serial.size() > 2 && serial[0] == '0' && (serial[1] == 'x' || serial[1] == 'X'))
            serial.erase(0, 2);
        FleetLine line;
        // The assignment runs only after the checks before it pass, so stoul never sees invalid or
        // over-long text; a serial of 0 is refused. Lines parsed before an error stay in lines.
        if (serial.empty() || serial.size() > 8 ||
            serial.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
            (line.serial = uint32_t(std::stoul(serial, nullptr, 16))) == 0) {
            error = where;
            error.append("not a serial number: ").append(serial);
            return false;
        }
        if (!seen.insert(line.serial).second) {
            error = where;
            error.append("module ").append(hex8(line.serial)).append(" is listed twice");
            return false;
        }
        // A serial with nothing after it means the firmware is downloaded for that module.
        if (what.empty()) {
            line.source.download = true;
        } else if (isDecimal(what)) {
            unsigned long long build = std::stoull(what);
            if (build == 0 || build > UINT32_MAX) {
                error = where;
                error.append("not a build number: ").append(what);
                return false;
            }
            line.source.build = uint32_t(build);
        } else {
            // Relative names resolve against the manifest's folder.
            line.source.bird_file = what[0] == '/' ? what : folder + what;
        }
        lines.push_back(line);
    }
    return true;
}

std::vector<FleetItem> Fleet_PlanManifest(Updater& updater, linkType link_type,
                                          uint32_t router_serial,
                                          const std::vector<FleetLine>& lines, bool override) {
    std::vector<DeviceInfo> found = findModules(updater, link_type, router_serial);
    std::vector<FleetItem> items;
    // Items follow manifest order. A listed module that was not discovered keeps this item with
    // only its serial and source, and discovered modules that are not listed get no item.
    for (const FleetLine& line : lines) {
        FleetItem item;
        item.serial = line.serial;
        item.source = line.source;
        for (const DeviceInfo& info : found)
            if (info.spec.serialNumber == line.serial)
                item = Fleet_PlanOne(updater.storePath(), info, line.source, override);
        items.push_back(std::move(item));
    }
    return items;
}

Fleet::Fleet(std::string server_url, std::string store_path, FleetOptions options,
             FleetObserver& observer, const std::atomic<bool>& stop)
    : server_url(std::move(server_url)), store_path(std::move(store_path)), options(options),
      observer(observer), stop(stop) {
    // At least one worker always starts, even with jobs ≤ 0; each begins waiting for queued work
    // at once.
    for (int i = 0; i < std::max(1, options.jobs); i++)
        workers.emplace_back([this] { work(); });
}

// Waits for all queued and running updates; the results are discarded.
Fleet::~Fleet() {
    Finish();
}

void Fleet::Add(const FleetItem& item) {
    std::unique_lock<std::mutex> hold(lock);
    // The result slot is reserved in Add order, so results keep that order whatever order the
    // updates finish in.
    size_t slot = results.size();
    results.emplace_back();
    FleetResult r;
    r.serial = item.serial;
    r.model = item.found ? item.info.model_name : "";
    if (item.found) r.before = versionOf(item.info);
    // Not-found and skipped items are finished here under the lock and never reach a worker.
    if (!item.found || !item.skip.empty()) {
        r.outcome = item.found ? FleetOutcome::Skipped : FleetOutcome::Failed;
        r.reason = item.found ? item.skip : "not found";
        results[slot] = r;
        observer.finished(r);
        return;
    }
    Job job{item, slot, ""};
    // One after another: the modules behind one router, and those on USB.
    if (options.router_serial)
        job.lane = "router " + hex8(options.router_serial);
    else if (item.info.spec.type == USB)
        job.lane = kUsbLane;
    else
        job.lane = "module " + hex8(item.serial);
    // Counts queued and running jobs per serial for Busy; done decrements it.
    busy[item.serial]++;
    if (job.lane == kUsbLane) usbBusy++;
    queue.push_back(std::move(job));
    changed.notify_all();
}

bool Fleet::UsbBusy() {
    std::lock_guard<std::mutex> hold(lock);
    return usbBusy > 0;
}

bool Fleet::Busy(uint32_t serial) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = busy.find(serial);
    return it != busy.end() && it->second > 0;
}

// Workers exit only once closing is set and the queue is empty, so everything already added still
// runs. A later call finds no workers to join and returns the same results.
std::vector<FleetResult> Fleet::Finish() {
    {
        std::unique_lock<std::mutex> hold(lock);
        closing = true;
        changed.notify_all();
    }
    for (std::thread& t : workers)
        if (t.joinable()) t.join();
    workers.clear();
    std::lock_guard<std::mutex> hold(lock);
    return results;
}

void Fleet::done(const Job& job, const FleetResult& result) {
    // Called with the lock held.
    size_t slot = job.slot;
    if (job.lane == kUsbLane) usbBusy--;
    results[slot] = result;
    // The entry is erased at zero, so busy holds only serials with work outstanding.
    if (--busy[result.serial] <= 0) busy.erase(result.serial);
    observer.finished(result);
}

void Fleet::work() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        // stop is an atomic outside this mutex, so it is also noticed through the 100 ms timeout
        // below; updates already running are not interrupted.
        if (stop) {
            // No module starts once stopped; those queued are reported as not started.
            while (!queue.empty()) {
                Job job = std::move(queue.front());
                queue.pop_front();
                FleetResult r;
                r.serial = job.item.serial;
                r.model = job.item.info.model_name;
                r.before = versionOf(job.item.info);
                r.outcome = FleetOutcome::Skipped;
                r.reason = kInterrupted;
                done(job, r);
            }
        }
        auto next = queue.end();
        // Takes the first queued job whose lane is free, so jobs within a lane run in Add order
        // while jobs in other lanes may overtake; operator[] adds a missing lane as free.
        for (auto it = queue.begin(); it != queue.end(); ++it)
            if (!laneBusy[it->lane]) {
                next = it;
                break;
            }
        if (next == queue.end()) {
            // Jobs still queued behind busy lanes keep the worker waiting even when closing.
            if (closing && queue.empty()) return;
            // Woken by a new module, a lane that became free, the end or a stop.
            changed.wait_for(hold, std::chrono::milliseconds(100));
            continue;
        }
        Job job = std::move(*next);
        queue.erase(next);
        laneBusy[job.lane] = true;
        running++;
        observer.started(job.item);
        // The lock is released during the update so other workers can run and ModuleDisplay can
        // take the same non-recursive mutex without deadlock.
        hold.unlock();
        FleetResult result = run(job.item);
        hold.lock();
        laneBusy[job.lane] = false;
        running--;
        done(job, result);
        changed.notify_all();
    }
}

FleetResult Fleet::run(const FleetItem& item) {
    auto start = std::chrono::steady_clock::now();
    FleetResult r;
    r.serial = item.serial;
    r.model = item.info.model_name;
    r.before = versionOf(item.info);
    // Each job gets its own display and Updater, so messages and the recorded failure reason
    // belong to this module only.
    ModuleDisplay display(observer, lock, item);
    Updater updater(server_url, store_path, display);
    updater.Set_UEIBytes_Load(options.use_uei_bytes);
    updater.Set_Verify(options.verify, options.verify_timeout);

    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // The lambda captures r by reference and returns a copy with the reason and elapsed time
    // filled in.
    auto fail = [&] {
        r.outcome = FleetOutcome::Failed;
        r.reason = display.reason();
        r.seconds = seconds();
        return r;
    };

    uint32_t build = item.source.build;
    uint32_t target = item.target_build;
    if (item.source.download) {
        display.update_stage("downloading");
        build = updater.Download_Firmware(item.serial, build ? std::to_string(build) : "",
                                          options.override, false);
        // A build of 0 from the download means it failed; the reason comes from the display's
        // messages.
        if (build == 0) return fail();
        target = build;
    }
    // A target of 0 or an unknown module version is never treated as a match. Example: module
    // build 1234 and target 1234 give Current with no flashing, unless force is set.
    if (!options.force && target != 0 && r.before.known && r.before.build == target) {
        r.outcome = FleetOutcome::Current;
        r.after = r.before;
        r.seconds = seconds();
        return r;
    }
    bool routed = options.router_serial != 0;
    // A build is passed only when no file is given. Through a router the module is addressed by
    // its network address, truncated to 8 bits, and no discovery record; directly, by its record.
    bool ok = updater.Update_Firmware(
        item.serial, item.source.bird_file.empty() ? build : 0, item.source.bird_file,
        routed ? uint8_t(item.info.network_address) : 0, options.router_serial, options.override,
        routed ? nullptr : &item.info.spec);
    // The verified version is taken even when the update failed, so after shows what the module
    // reports.
    const Updater::Verified& v = updater.lastVerified();
    if (v.done) r.after = FleetVersion{true, v.build, v.version};
    if (!ok) return fail();
    r.outcome = FleetOutcome::Updated;
    r.seconds = seconds();
    return r;
}
