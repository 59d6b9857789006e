// What a run of many modules shows: live lines on a terminal, plain lines otherwise, and
// the summary table
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FleetConsole.h"
#include "TestSupport.h"

using testsupport::CaptureStdoutOnPty;
using testsupport::CaptureStdoutToFile;

namespace {

FleetItem Hub(uint32_t serial) {
    FleetItem item;
    item.serial = serial;
    item.found = true;
    item.info.model_name = "USBHub3p";
    return item;
}

FleetResult Updated(uint32_t serial) {
    FleetResult r;
    r.serial = serial;
    r.model = "USBHub3p";
    r.before = FleetVersion{true, 1000, "2.12.0"};
    r.after = FleetVersion{true, 1001, "2.12.1"};
    r.seconds = 1.84;
    r.outcome = FleetOutcome::Updated;
    return r;
}

// Two modules at once: each redraw rewrites both lines in place; a finished module's
// line leaves the live block and its result line stays above it.
TEST(FleetConsole, LiveLinesOnATerminal) {
    std::unique_ptr<FleetConsole> console;
    FleetItem a = Hub(0x40F5849A), b = Hub(0x11223344);
    std::string out = CaptureStdoutOnPty([&] {
        console = std::make_unique<FleetConsole>(false);
        console->started(a);
        console->started(b);
        console->stage(a, "firmware");
        console->progress(a, 0.5);
    });
    const std::string clearLine = "\x1b[1A\x1b[2K";
    std::string half = "40F5849A  USBHub3p     firmware    [============            ]  50%  ";
    std::string waiting = "11223344  USBHub3p     waiting     [                        ]   0%  ";
    // The last redraw: two lines taken off, both drawn again.
    std::string last = clearLine + clearLine + half + "\n" + waiting + "\n";
    ASSERT_GE(out.size(), last.size()) << out;
    EXPECT_EQ(last, out.substr(out.size() - last.size())) << out;

    out = CaptureStdoutOnPty([&] { console->finished(Updated(0x40F5849A)); });
    EXPECT_EQ(clearLine + clearLine +
                  "40F5849A  USBHub3p     1000 (2.12.0) -> 1001 (2.12.1)  1.84 s  updated\n" +
                  waiting + "\n",
              out);
}

// Not a terminal: one plain line per module and stage, no progress, no control codes.
TEST(FleetConsole, PlainLinesOtherwise) {
    FleetItem a = Hub(0x40F5849A);
    std::string out = CaptureStdoutToFile([&] {
        FleetConsole console(false);
        console.started(a);
        console.stage(a, "loader");
        console.progress(a, 0.5);
        console.stage(a, "firmware");
        console.finished(Updated(0x40F5849A));
    });
    EXPECT_EQ("40F5849A  USBHub3p     loader\n"
              "40F5849A  USBHub3p     firmware\n"
              "40F5849A  USBHub3p     1000 (2.12.0) -> 1001 (2.12.1)  1.84 s  updated\n",
              out);
}

TEST(FleetConsole, SummaryTable) {
    FleetResult skipped;
    skipped.serial = 0x0BADCAFE;
    skipped.model = "Relay8";
    skipped.before = FleetVersion{true, 1000, "2.12.0"};
    skipped.reason = "model Relay8; the file is for USBHub3p";
    FleetResult absent;
    absent.serial = 0x5EADBEEF;
    absent.outcome = FleetOutcome::Failed;
    absent.reason = "not found";
    EXPECT_EQ("Serial    Model        Before                 After                   Seconds  "
              "Result\n"
              "40F5849A  USBHub3p     1000 (2.12.0)          1001 (2.12.1)              1.84  "
              "updated\n"
              "0BADCAFE  Relay8       1000 (2.12.0)          -                          0.00  "
              "skipped: model Relay8; the file is for USBHub3p\n"
              "5EADBEEF  -            -                      -                          0.00  "
              "failed: not found\n",
              FleetSummary({Updated(0x40F5849A), skipped, absent}));
}

} // namespace
