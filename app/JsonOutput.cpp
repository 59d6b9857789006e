// JsonOutput - the lists as one JSON document on standard output, for scripts
#include "JsonOutput.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "BirdFile.h"
#include "Listing.h"
#include "UpdaterStore.h"

using nlohmann::ordered_json;

namespace {

// Eight uppercase hex digits padded with zeros; nine bytes hold them and the terminator.
std::string hex8(uint32_t value) {
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Build numbers are decimal text on the wire; scripts compare them as numbers.
ordered_json buildValue(const std::string& text) {
    // Only 1 to 9 digits count, which keeps stoul within 32 bits. For example, "1234" becomes
    // 1234, while "" or "12a" stay text.
    bool digits =
        !text.empty() && text.size() < 10 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return std::stoul(text);
    return text;
}

// Every key is present for each device, with null where a value is absent. The version is built as
// "major.minor.patch".
ordered_json device(const DeviceInfo& d) {
    const linkSpec& s = d.spec;
    ordered_json j;
    j["serial"] = hex8(s.serialNumber);
    j["module"] = s.module;
    j["router"] = s.router;
    j["model"] = s.model;
    j["model_name"] = d.model_name;
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%u", d.major, d.minor, unsigned(d.patch));
    j["version"] = version;
    j["build"] = d.build;
    j["transport"] = LinkTypeName(s.type);
    // Only TCPIP devices have an address; every other transport gets null.
    if (s.type == TCPIP) {
        // Stored in network byte order: the bytes are already in dotted order.
        const auto* ip = reinterpret_cast<const uint8_t*>(&s.t.ip.ipAddress);
        char address[16];
        snprintf(address, sizeof address, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
        j["address"] = address;
    } else {
        j["address"] = nullptr;
    }
    j["name"] = d.name;
    // A device that reported an error carries that error's description as text; otherwise the
    // error is null.
    if (d.error != aErrNone)
        j["error"] = aError_GetErrorDescription(d.error);
    else
        j["error"] = nullptr;
    return j;
}

// The version a stored file carries; null when it carries none or is no BIRD file.
ordered_json storedVersion(const std::string& path) {
    // A file that fails verification is not read at all; an exception while reading the version
    // also yields null.
    if (!BirdFile::VerifyFile(path)) return nullptr;
    try {
        std::string v = BirdFile(path).GetVersion();
        if (!v.empty()) return v;
    } catch (const std::exception&) {
    }
    return nullptr;
}

// Names and settings come from modules and files: bytes that are not UTF-8 are
// replaced rather than failing the whole document.
std::string dumped(const ordered_json& doc) {
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

} // namespace

// Each info message becomes one line on standard error.
void JsonRunDisplay::info_message(const char* text) {
    fprintf(stderr, "%s\n", text);
}

// It always answers 0, so callers can return it directly as the exit status.
int PrintJson(const std::string& document) {
    printf("%s\n", document.c_str());
    return 0;
}

// A router serial of 0 is written as a null router.
std::string DevicesJson(uint32_t link_type, uint32_t router_serial,
                        const std::vector<DeviceInfo>& devices) {
    ordered_json doc;
    doc["transport"] = LinkTypeName(link_type);
    doc["router"] = router_serial ? ordered_json(hex8(router_serial)) : ordered_json(nullptr);
    doc["devices"] = ordered_json::array();
    for (const DeviceInfo& d : devices)
        doc["devices"].push_back(device(d));
    return dumped(doc);
}

std::string BuildsJson(uint32_t serial, const char* source, const BuildList& list) {
    ordered_json doc;
    doc["serial"] = hex8(serial);
    doc["source"] = source;
    doc["builds"] = ordered_json::array();
    // Builds are listed in the order SortBuildsByVersion gives.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(list))
        doc["builds"].push_back({{"build", buildValue(build)}, {"version", version}});
    return dumped(doc);
}

bool StoreJson(const std::string& store_path, uint32_t serial, UpdaterDisplayInterface& display,
               std::string& out) {
    // Any exception from the store is reported with the store path and turned into false.
    try {
        UpdaterStore store(store_path);
        ordered_json doc;
        doc["store"] = store.BasePath();
        // With no serial, the document holds only the store path and the list of devices.
        if (serial == 0) {
            doc["devices"] = store.ListDevices();
            out = dumped(doc);
            return true;
        }
        UpdaterStoreItem item;
        if (!store.FindDevice(serial, &item)) {
            display.message(UpdaterDisplayInterface::Error,
                            "No stored information for device [%08X]", serial);
            return false;
        }
        doc["serial"] = hex8(serial);
        doc["settings"] = ordered_json::object();
        for (const auto& [k, v] : item.settings.Entries())
            doc["settings"][k] = v;
        std::vector<UpdaterStoreItem> items;
        store.FindLocalBuilds(serial, items);
        // Sorting by name keeps the file list in the same order from run to run. Entries of any
        // kind other than a file are skipped.
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        doc["files"] = ordered_json::array();
        for (const auto& f : items) {
            if (f.kind != STORE_ITEM_FILE) continue;
            doc["files"].push_back({{"name", f.name}, {"version", storedVersion(f.Path())}});
        }
        out = dumped(doc);
        return true;
    } catch (const std::exception& e) {
        display.message(UpdaterDisplayInterface::Error, "Cannot read the store %s: %s",
                        store_path.c_str(), e.what());
        return false;
    }
}
