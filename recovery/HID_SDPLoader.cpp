// HID_SDPLoader - the serial download protocol over USB HID reports (hidapi, hidraw)
#include "HID_SDPLoader.h"
#include "aMisuse.h"

#include <algorithm>
#include <chrono>
#include <hidapi.h>

#include "Log.h"

namespace {

constexpr uint8_t kHabModeReport = 3;
constexpr size_t kHabModeCounted = 5; // the id and its 4 data bytes
constexpr size_t kReportMax = 65;
// An answer is two reports; a few more are read and dropped, no more.
constexpr int kMaxReports = 8;
constexpr int kReadSlackMs = 100;

} // namespace

HID_SDPLoader::~HID_SDPLoader() {
    if (handle) hid_close(handle);
    if (started) hid_exit();
}

bool HID_SDPLoader::init() {
    if (!started) started = hid_init() == 0;
    if (!started) return false;
    if (!handle) handle = hid_open(vendor, product, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
    return handle != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (!handle) return -1;
    return hid_write(handle, bytes.data(), bytes.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& reply, uint32_t waitMs) {
    if (!handle) return -1;
    ssize_t total = 0;
    // Bounded in reports and in time: a device that keeps sending must not hold the read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs) +
                    std::chrono::milliseconds(kReadSlackMs);
    for (int reports = 0; reports < kMaxReports; reports++) {
        auto now = std::chrono::steady_clock::now();
        if (reports > 0 && now >= deadline) break;
        int wait = int(std::min<int64_t>(
            waitMs, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()));
        uint8_t report[kReportMax];
        int n = hid_read_timeout(handle, report, sizeof report, std::max(wait, 0));
        if (n <= 0) break;
        // The HAB-mode report counts as its id and four data bytes, whatever the
        // device padded it to.
        size_t take =
            report[0] == kHabModeReport ? std::min<size_t>(kHabModeCounted, size_t(n)) : size_t(n);
        reply.insert(reply.end(), report, report + take);
        total += ssize_t(take);
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index,
                                      uint32_t& value) {
    if (aMISUSE(index > 15)) return false;
    if (reply.size() != kReplySize) return false;
    const uint8_t* p = reply.data() + index + 6;
    value |= uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
}
