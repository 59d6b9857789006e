// FleetConsole - what a run of many modules shows: live or plain lines, the table, JSON
#include "FleetConsole.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <unistd.h>

#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

// Width of the bar in characters. For example, a fraction of 0.5 draws 12 '=' followed by 12
// spaces.
constexpr int kBarWidth = 24;

using Clock = std::chrono::steady_clock;

// Eight uppercase hex digits padded with zeros, plus the terminator, fill exactly nine bytes. For
// example, 0x1A gives "0000001A".
std::string hex8(uint32_t value) {
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// An unknown version shows as "-"; a known one shows as the build followed by its version in
// parentheses, such as "1234 (2.1.0)".
std::string versionCell(const FleetVersion& v) {
    if (!v.known) return "-";
    return std::to_string(v.build) + " (" + v.version + ")";
}

// The outcome name, followed by ": " and the reason only when there is one.
std::string resultCell(const FleetResult& r) {
    std::string text = FleetOutcomeName(r.outcome);
    if (!r.reason.empty()) text += ": " + r.reason;
    return text;
}

// One line per finished module, as a station prints them and the plain log shows them.
std::string resultLine(const FleetResult& r) {
    // snprintf cuts off any line longer than the buffer instead of overrunning it.
    char line[512];
    snprintf(line, sizeof line, "%08X  %-12s %s -> %s  %.2f s  %s", r.serial,
             r.model.empty() ? "-" : r.model.c_str(), versionCell(r.before).c_str(),
             versionCell(r.after).c_str(), r.seconds, resultCell(r).c_str());
    return line;
}

} // namespace

// The run on the console: on a terminal one live line per module being updated (serial,
// model, stage, bar, rate), otherwise one plain line per module and stage. With --json
// all of it goes to standard error, so that standard output holds the document alone.
class FleetConsole::Impl : public FleetObserver {
  public:
    // With json the output goes to standard error. Live drawing needs both no json and a terminal
    // on descriptor 1.
    Impl(bool json) : out(json ? stderr : stdout), live(!json && isatty(1) == 1) {}

    void started(const FleetItem& item) override {
        // The serial is appended to order, so live lines are drawn in the order the modules
        // started.
        Line& l = lines[item.serial];
        l.model = item.info.model_name;
        l.bytes = item.firmware_bytes;
        order.push_back(item.serial);
        redraw();
    }
    void stage(const FleetItem& item, const char* stage) override {
        Line& l = lines[item.serial];
        l.stage = stage;
        // The fraction and start time are reset with each stage, so the bar and the rate describe
        // the current stage only.
        l.fraction = 0;
        l.stageStart = Clock::now();
        if (live)
            redraw();
        else
            fprintf(out, "%08X  %-12s %s\n", item.serial, item.info.model_name.c_str(), stage);
    }
    void progress(const FleetItem& item, double fraction) override {
        lines[item.serial].fraction = fraction;
        // The engine passes whole per cents only: at most a hundred redraws a stage.
        if (live) redraw();
    }
    // The live block is cleared first so the message is not overwritten; it always goes to
    // standard error, and then the block is drawn again below it.
    void error(const FleetItem& item, const char* text) override {
        clear();
        fprintf(stderr, "%08X: %s\n", item.serial, text);
        redraw();
    }
    void finished(const FleetResult& r) override {
        // The module is dropped from lines and order before the result is printed, so its result
        // line lands above the redrawn live block and it is not drawn again.
        clear();
        lines.erase(r.serial);
        for (auto it = order.begin(); it != order.end(); ++it)
            if (*it == r.serial) {
                order.erase(it);
                break;
            }
        fprintf(out, "%s\n", resultLine(r).c_str());
        redraw();
    }

  private:
    struct Line {
        // A module shows "waiting" until its first stage call.
        std::string model, stage = "waiting";
        double fraction = 0;
        uint32_t bytes = 0;
        Clock::time_point stageStart = Clock::now();
    };

    // Takes the live lines off the screen.
    void clear() {
        if (!live) return;
        for (int i = 0; i < drawn; i++)
            fputs("\x1b[1A\x1b[2K", out);
        drawn = 0;
    }
    void redraw() {
        if (!live) return;
        // One time point is shared by every line drawn in this pass.
        auto t = Clock::now();
        clear();
        for (uint32_t serial : order) {
            const Line& l = lines[serial];
            // The cast truncates, so a bar fills only when a whole cell is reached.
            int filled = int(l.fraction * kBarWidth);
            std::string bar(size_t(filled), '=');
            bar.resize(kBarWidth, ' ');
            double elapsed = std::chrono::duration<double>(t - l.stageStart).count();
            std::string rate = "";
            // A rate is shown only in the firmware stage, with a known size and time elapsed. For
            // example, 0.5 of 204800 bytes after 10 s gives 10.0 KB/s.
            if (l.stage == "firmware" && l.bytes && elapsed > 0) {
                char text[32];
                snprintf(text, sizeof text, "%.1f KB/s", l.fraction * l.bytes / 1024.0 / elapsed);
                rate = text;
            }
            fprintf(out, "%08X  %-12s %-11s [%s] %3d%%  %s\n", serial, l.model.c_str(),
                    l.stage.c_str(), bar.c_str(), int(l.fraction * 100), rate.c_str());
            drawn++;
        }
    }

    FILE* out;
    bool live;
    std::map<uint32_t, Line> lines;
    std::vector<uint32_t> order;
    // The number of live lines on screen now; clear erases exactly this many.
    int drawn = 0;
};

// Every observer call below is forwarded unchanged to the Impl.
FleetConsole::FleetConsole(bool json) : impl(std::make_unique<Impl>(json)) {}
FleetConsole::~FleetConsole() = default;
void FleetConsole::started(const FleetItem& item) {
    impl->started(item);
}
void FleetConsole::stage(const FleetItem& item, const char* stage) {
    impl->stage(item, stage);
}
void FleetConsole::progress(const FleetItem& item, double fraction) {
    impl->progress(item, fraction);
}
void FleetConsole::error(const FleetItem& item, const char* text) {
    impl->error(item, text);
}
void FleetConsole::finished(const FleetResult& result) {
    impl->finished(result);
}

// A header row, then one row per result in the order given, with seconds shown to two decimals.
std::string FleetSummary(const std::vector<FleetResult>& results) {
    std::string text;
    char line[512];
    snprintf(line, sizeof line, "%-8s  %-12s %-22s %-22s %8s  %s", "Serial", "Model", "Before",
             "After", "Seconds", "Result");
    text += line;
    text += "\n";
    for (const FleetResult& r : results) {
        snprintf(line, sizeof line, "%08X  %-12s %-22s %-22s %8.2f  %s", r.serial,
                 r.model.empty() ? "-" : r.model.c_str(), versionCell(r.before).c_str(),
                 versionCell(r.after).c_str(), r.seconds, resultCell(r).c_str());
        text += line;
        text += "\n";
    }
    return text;
}

// An unknown version, an empty model and an empty reason become null. Seconds are rounded to
// hundredths, so 3.456 becomes 3.46. Bytes that are not UTF-8 are replaced.
std::string FleetJson(const std::vector<FleetResult>& results) {
    auto version = [](const FleetVersion& v) {
        if (!v.known) return ordered_json(nullptr);
        return ordered_json{{"build", v.build}, {"version", v.version}};
    };
    ordered_json doc;
    doc["updates"] = ordered_json::array();
    for (const FleetResult& r : results) {
        ordered_json u;
        u["serial"] = hex8(r.serial);
        u["model"] = r.model.empty() ? ordered_json(nullptr) : ordered_json(r.model);
        u["before"] = version(r.before);
        u["after"] = version(r.after);
        u["seconds"] = std::round(r.seconds * 100) / 100;
        u["result"] = FleetOutcomeName(r.outcome);
        u["error"] = r.reason.empty() ? ordered_json(nullptr) : ordered_json(r.reason);
        doc["updates"].push_back(u);
    }
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}
