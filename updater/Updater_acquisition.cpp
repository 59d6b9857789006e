// Updater - bringing firmware into the store and back out: build lists, downloads,
// and the BIRD file an update or a recovery transfers
#include <chrono>
#include <ctime>
#include <future>
#include <stdexcept>
#include <thread>

#include "BirdFile.h"
#include "Log.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "base64.h"

namespace {

using enum UpdaterDisplayInterface::Level;

// The text up to the first ".bird", or the whole name without one.
std::string buildKey(const std::string& fileName) {
    // Cuts at the first ".bird" anywhere in the name, so "1234.bird" and "1234.bird.old" both give
    // "1234", and "notes" comes back unchanged.
    size_t cut = fileName.find(".bird");
    return cut == std::string::npos ? fileName : fileName.substr(0, cut);
}

// Lets a unique_ptr hold the buffer from base64_decode and release it with free rather than
// delete.
struct FreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
};

} // namespace

// Turns a constructor exception into a logged error naming the caller, and returns nullptr, so
// every caller must test the pointer before use.
std::unique_ptr<UpdaterStore> Updater::_createUpdaterStore(UpdaterDisplayInterface& display,
                                                           const std::string& store_path,
                                                           const char* caller_name) {
    try {
        return std::make_unique<UpdaterStore>(store_path);
    } catch (const std::exception& e) {
        display.message(Error, "Failed to Create UpdaterStore in: %s - Exception: %s", caller_name,
                        e.what());
        return nullptr;
    }
}

// The list alone cannot tell "no builds" from "no answer", so *answered is cleared first and set
// only after both the ping and the list request succeed; both early returns leave it false and the
// list empty.
BuildList Updater::Get_BuildList(uint32_t serial, bool* answered) {
    BuildList list;
    if (answered) *answered = false;
    if (!UpdateServerRequest::ping(server_url)) {
        display.message(Error, "Server request failed for %s", server_url.c_str());
        return list;
    }
    if (!UpdateServerRequest::GetBuildList(serial, list, server_url)) {
        display.message(Error, "Failed to retrieve builds for %08X", serial);
        return list;
    }
    if (answered) *answered = true;
    return list;
}

// Every store item gets an entry, valid or not; the version stays empty when the item is invalid,
// fails VerifyFile, throws while being read, or carries no version.
BuildList Updater::Get_BuildListLocal(uint32_t serial) {
    BuildList list;
    auto store = _createUpdaterStore(display, store_path, "Get_BuildListLocal");
    if (!store) return list;
    std::vector<UpdaterStoreItem> items;
    try {
        store->FindLocalBuilds(serial, items);
    } catch (const std::exception& e) {
        display.message(Error, "Failed to list the store for %08X: %s", serial, e.what());
        return list;
    }
    for (const UpdaterStoreItem& item : items) {
        std::string version;
        if (item.IsValid()) {
            std::string path = item.basePath + "/" + item.name;
            if (BirdFile::VerifyFile(path)) {
                try {
                    version = BirdFile(path).GetVersion();
                    if (!version.empty())
                        Log::log(DEBUG_Updater, "Found version [%s] in %s\n", version.c_str(),
                                 path.c_str());
                } catch (const std::exception&) {
                    version.clear(); // a damaged file lists without a version
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        // emplace never overwrites, so two items with the same key, such as "12.bird" and
        // "12.bird.old", keep whichever came first from FindLocalBuilds.
        list.emplace(buildKey(item.name), version);
    }
    return list;
}

// Fetches the server's list for this serial again, and is true when any entry's key parses to the
// requested number. A key that does not parse is logged and compared as 0.
bool Updater::_valid_build(uint32_t serial, uint32_t build, const std::string& url) {
    BuildList list;
    if (!UpdateServerRequest::GetBuildList(serial, list, url)) return false;
    for (const auto& entry : list) {
        uint32_t number = 0;
        if (!ParseBuildNumber(entry.first, number))
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
        if (number == build) return true;
    }
    return false;
}

// Runs the server request on a worker thread while the spinner turns.
bool Updater::_fetch_build(uint32_t serial, const std::string& firmware, const std::string& build,
                           bool no_cal, std::string& data) {
    // The worker holds done and data by reference, so the function must not return before the
    // thread ends. The spinner is redrawn about every 100 ms until the future is ready.
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    std::thread worker([&done, &data, serial, firmware, build, url = server_url, no_cal] {
        done.set_value(UpdateServerRequest::GetBuild(serial, firmware, build, data, url, no_cal));
    });
    display.update_spinner(true, "Downloading");
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
    // get() reads the result; the join that follows is still needed, because destroying a joinable
    // std::thread calls std::terminate.
    bool ok = result.get();
    worker.join();
    if (!ok) display.message(Error, "Download failed");
    return ok;
}

// Accepts only a non-empty run of ASCII digits, with no sign or spaces, and leaves value untouched
// on failure. The check after each digit keeps the result within 32 bits: "4294967295" passes and
// "4294967296" fails. A 64-bit accumulator cannot wrap first, since at most UINT32_MAX*10+9 is
// ever computed.
bool ParseBuildNumber(const std::string& text, uint32_t& value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
        if (v > UINT32_MAX) return false;
    }
    value = uint32_t(v);
    return true;
}

bool RequestedBuild(const std::string& text, uint32_t& build, UpdaterDisplayInterface& display) {
    build = 0;
    // Empty text means no build was requested: build stays 0 and the call succeeds. Text such as
    // "12a" reports an error and returns false.
    if (text.empty() || ParseBuildNumber(text, build)) return true;
    display.message(Error, "Build number '%s' must be an number", text.c_str());
    return false;
}

// Returns the stored build number, or 0 on any failure. The steps run in this order: parse the
// request, reject serial 0, ping, open the store, find or add the device, query the server, choose
// the number, validate it, download, store.
uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& build, bool override,
                                    bool no_cal) {
    uint32_t number = 0;
    if (!RequestedBuild(build, number, display)) return 0;
    if (serial == 0) {
        display.message(Error, "Serial Number must be non-zero");
        return 0;
    }
    if (!UpdateServerRequest::ping(server_url)) {
        display.message(Error, "Server request failed for %s", server_url.c_str());
        return 0;
    }
    auto store = _createUpdaterStore(display, store_path, "Download_Firmware");
    if (!store) return 0;
    UpdaterStoreItem device;
    try {
        if (!store->FindDevice(serial, &device)) {
            Log::log(DEBUG_APP, "Could not find device in our update history.\n");
            device = store->AddDevice(serial);
        }
    } catch (const std::exception&) {
        display.message(Error, "Could not create directory for storing BIRD file");
        return 0;
    }
    std::string current, firmware;
    if (!UpdateServerRequest::QueryBuild(serial, current, firmware, server_url)) {
        display.message(Error, "No build information for device");
        return 0;
    }
    // With no build requested, the server's current build is used. If that text does not parse,
    // number stays 0 and the download still proceeds.
    if (number == 0 && !ParseBuildNumber(current, number))
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", current.c_str());
    display.message(Info, "Retrieving build %u", number);
    // override skips the second list request made by _valid_build; the number is then sent to the
    // server unchecked.
    if (override) {
        display.message(Info, "Override specified, skipping validation of build %u", number);
    } else {
        display.message(Info, "Validating build %u with server", number);
        if (!_valid_build(serial, number, server_url)) {
            display.message(Error, "No valid build %u", number);
            return 0;
        }
        display.message(Info, "Build %u is valid", number);
    }
    std::string data;
    // A failed request leaves no answer, which is reported in its own words below.
    if (!_fetch_build(serial, firmware, std::to_string(number), no_cal, data)) data.clear();
    if (data.empty()) {
        display.message(Error, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    return _store_build(device, number, data) ? number : 0;
}

// Decodes, checks and stores a downloaded file, then records it. Nothing is written
// and no setting changes unless the bytes are a BIRD file.
bool Updater::_store_build(UpdaterStoreItem& device, uint32_t number, std::string& text) {
    size_t length = 0;
    // A null pointer from the decoder is taken to mean the text was not Base64; length is only
    // meaningful when bytes is non-null.
    std::unique_ptr<uint8_t, FreeDeleter> bytes(base64_decode(text.data(), text.size(), &length));
    std::string().swap(text); // the text is not needed past here; free it before the check
    if (!bytes) {
        display.message(Error, "Downloaded build %u is not valid Base64; nothing was stored",
                        number);
        return false;
    }
    // The same checks the store's reader and an update apply, so that nothing is
    // stored (or recorded as the latest download) that an update would refuse.
    BirdFile check;
    // The checks run in order: header, then inflating the body, then the block table. The first
    // one that fails names the problem, so a file with a bad header never reaches LoadBytes.
    const char* problem = !BirdFile::VerifyHeader(bytes.get(), length)
                              ? "bad signature or format version"
                          : !check.LoadBytes(bytes.get(), length) ? "body cannot be inflated"
                          : check.BlocksCutShort()                ? "block table cut short"
                                                                  : nullptr;
    if (problem) {
        display.message(Error,
                        "Downloaded build %u is not a valid BIRD file (%s); nothing was stored",
                        number, problem);
        return false;
    }
    // Tested before writing, so a download is never written to disk when its record cannot be
    // read.
    if (device.settings.Unreadable()) {
        display.message(Error,
                        "Could not read the settings of %s; the download of build %u was not "
                        "stored",
                        device.name.c_str(), number);
        return false;
    }
    // The timestamp is taken before the write, so the recorded date marks when storing began.
    std::string when = KeyValueStore::TimeStamp(time(nullptr));
    std::string fileName = std::to_string(number) + ".bird";
    aErr err = device.WriteFile(fileName, bytes.get(), length);
    if (err != aErrNone) {
        display.message(Error, "Failed to write file with %d", int(err));
        return false;
    }
    // The settings change only after the write succeeds. If Save then fails, the file stays on
    // disk but the call still returns false.
    device.settings.Add(kSettingLatestDownload, fileName);
    device.settings.Add(kSettingLastDownloadDate, when);
    if (!device.settings.Save()) {
        display.message(Error, "Could not record the download in the settings of %s",
                        device.name.c_str());
        return false;
    }
    return true;
}

// The store is opened first, so a store failure returns an empty BirdFile even when an explicit
// path is given; otherwise that path wins and the store is not consulted.
BirdFile Updater::load_bird(const std::string& label, const std::string& bird_path, uint32_t serial,
                            uint32_t build, bool allow_download) {
    auto store = _createUpdaterStore(display, store_path, "load_bird");
    if (!store) return BirdFile();
    if (!bird_path.empty()) {
        display.message(Info, "%s from Birdfile: %s", label.c_str(), bird_path.c_str());
        return BirdFile(bird_path);
    }
    UpdaterStoreItem device = store->AddDevice(serial);
    display.message(Info, "%s firmware with build: %u", label.c_str(), build);
    std::string fileName = std::to_string(build) + ".bird";
    try {
        // A failed read throws; without allow_download it is rethrown as a runtime_error, and with
        // it the code falls through to a download.
        return device.ReadBirdFile(fileName);
    } catch (const std::exception&) {
        if (!allow_download) throw std::runtime_error("Error reading birdfile");
    }
    display.message(Info, "Downloading firmware build %u", build);
    // The return value is ignored. The second read below is not caught, so a failed download
    // surfaces as that read's exception.
    Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(fileName);
}
