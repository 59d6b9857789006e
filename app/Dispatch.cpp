// Dispatch - the process entry's work: parse, set up the store, run the commands
#include "Dispatch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BuildDate.h"
#include "CLI_Display.h"
#include "FleetRun.h"
#include "FolderProblem.h"
#include "JsonOutput.h"
#include "Listing.h"
#include "Log.h"
#include "Parameters.h"
#include "Updater.h"
#include "Usage.h"
#include "aDirectory.h"
#include "aProtocol.h"
#include "aVersion.h"
#include "path.h"

namespace {

constexpr const char* kProgram = "Updater";
using enum UpdaterDisplayInterface::Level;

// Builds "Version: " followed by the aVersion string and the build date, and shows it at Info
// level after the program name. It runs on the plain console when parsing fails and on the chosen
// display afterwards, so a --json run sends it to standard error.
void printVersionLine(UpdaterDisplayInterface& display) {
    std::string version =
        std::string("Version: ") + aVersion_GetString() + " " + UpdaterBuildDate();
    display.message(Info, "%s (%s)", kProgram, version.c_str());
}

// The store path, created when missing; empty after a reported failure.
std::string resolveStore(const Parameters& p, UpdaterDisplayInterface& display) {
    // Starts from the store folder given on the command line; when none was given, the ".pelmora"
    // folder under the home directory is used instead. Either way the "updater" folder is joined
    // below the base.
    std::string base = p.store_dir;
    if (base.empty()) {
        // The home directory is written into this fixed buffer, which is passed with its size.
        char home[2048];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        // Finding no home directory is written only to the debug log under DEBUG_APP; the empty
        // result makes RunUpdater exit with 1.
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", int(err));
            return {};
        }
        base = BuildPath(home, ".pelmora", nullptr);
    }
    std::string store = BuildPath(base.c_str(), "updater", nullptr);
    // The mode 0755 is passed for a folder that has to be made.
    if (aDirectory_Ensure(store.c_str(), 0755) != aErrNone) {
        // Scripts may match the first line; the reason and the way out follow it.
        display.message(Error, "Could not find updater directory at %s", store.c_str());
        // FolderProblem names the level of the path that cannot be made and the system's reason.
        display.message(Error, "%s; choose another store folder with -i",
                        FolderProblem(store).c_str());
        return {};
    }
    return store;
}

int fingerprint(Updater& updater, const Parameters& p, UpdaterDisplayInterface& display,
                int status) {
    // Reads the four fingerprint words over the serial loader protocol and prints them as four
    // 8-digit hex groups. On success it passes back the status it was given, so an earlier result
    // carries through; with no answer it returns 1.
    Fingerprint fp;
    if (updater.Get_Fingerprint(fp, p.serial_port, aPROTOCOL_LOADER_SERIAL, p.bird_file,
                                p.baud_rate, true)) {
        display.message(Info, "[ %08X %08X %08X %08X ]", fp.word[0], fp.word[1], fp.word[2],
                        fp.word[3]);
        return status;
    }
    display.message(Error, "Got no response from chip");
    return 1;
}

// Downloads firmware for the serial given with -d, or the latest build when none was named. On
// success p.build is replaced by the decimal number actually fetched, so a -U later in the same
// run loads exactly that build. For example, with no build given and 1234 fetched, p.build becomes
// "1234". This is why p is not const.
int get(Updater& updater, Parameters& p, UpdaterDisplayInterface& display) {
    display.message(Info, "Retrieving firmware for device with serial number %08X",
                    p.serial_number);
    if (p.build.empty()) {
        display.message(Info, "No build specified");
        display.message(Info, "Using Latest build");
    } else {
        display.message(Info, "Retrieving firmware build %s", p.build.c_str());
    }
    // A build number of 0 means the download failed.
    uint32_t build = updater.Download_Firmware(p.serial_number, p.build, p.override, false);
    if (build == 0) return 1;
    p.build = std::to_string(build);
    return 0;
}

int discover(Updater& updater, const Parameters& p, UpdaterDisplayInterface& display) {
    // The -t transport is used unless it is RECOVER; otherwise type is 0. Behind a router the 0
    // goes through as is; for direct discovery 0 becomes USB. For example, with neither -t nor -r
    // the search runs on USB.
    uint32_t type = (p.transport_given && p.transport != TRANSPORT_RECOVER) ? p.transport : 0;
    if (p.router_serial != 0) {
        display.message(Info, "Searching for Corvane Network devices connected to %08X",
                        p.router_serial);
        auto devices = updater.Discover_CVNetwork_Devices(p.router_serial, linkType(type));
        // PrintJson answers 0, so a --json discovery exits with 0.
        if (p.json) return PrintJson(DevicesJson(type, p.router_serial, devices));
        PrintDeviceList(display, type, devices);
    } else {
        display.message(Info, "Searching for Corvane devices");
        if (type == 0) type = USB;
        auto devices = updater.Discover_Devices(linkType(type));
        if (p.json) return PrintJson(DevicesJson(type, 0, devices));
        PrintDeviceList(display, type, devices);
    }
    return 0;
}

// Turns p.build into a number and returns 1 when that fails. Byte loading and verify settings are
// applied before either path. Recovery needs no serial number; a normal update needs a specific
// nonzero serial.
int update(Updater& updater, const Parameters& p, UpdaterDisplayInterface& display) {
    uint32_t build = 0;
    if (!RequestedBuild(p.build, build, display)) return 1;
    updater.Set_UEIBytes_Load(p.use_uei_bytes);
    updater.Set_Verify(p.verify, p.verify_timeout);
    if (p.transport == TRANSPORT_RECOVER)
        return updater.Recover_Firmware(p.serial_port, build, p.baud_rate, p.serial_number,
                                        p.bird_file, p.override)
                   ? 0
                   : 1;
    if (p.serial_number == 0) {
        display.message(Error, "Must specify the specific device to be updated");
        return 1;
    }
    return updater.Update_Firmware(p.serial_number, build, p.bird_file, p.module_address,
                                   p.router_serial, p.override)
               ? 0
               : 1;
}

// The local form reads the store and the other form asks the server. Only the server query can
// clear answered, so the local list always counts as answered.
int listBuilds(Updater& updater, const Parameters& p, UpdaterDisplayInterface& display,
               bool local) {
    if (p.serial_number == 0) {
        display.message(Error, local ? "Error must supply a serial number for the List Local "
                                       "Builds command"
                                     : "Error must supply a serial number for the List Builds "
                                       "command");
        PrintShortUsage(stderr, kProgram);
        return 1;
    }
    // A server that could not be asked is a failure; one that lists nothing is not.
    bool answered = true;
    BuildList list = local ? updater.Get_BuildListLocal(p.serial_number)
                           : updater.Get_BuildList(p.serial_number, &answered);
    // When the server did not answer, even a --json run falls through to the plain list and exits
    // with 1.
    if (p.json && answered)
        return PrintJson(BuildsJson(p.serial_number, local ? "store" : "server", list));
    PrintBuildList(display, p.serial_number, list);
    return answered ? 0 : 1;
}

// Runs the commands in their fixed order: -N, -G, then the first of -D, -U, -B, -L,
// -C, -I.
int runCommands(Updater& updater, Parameters& p, UpdaterDisplayInterface& display,
                const std::string& store) {
    // Holds the combined outcome of -N and -G for the commands that fold it into their own result.
    int status = 0;
    if (p.commands.IsSet(CMD_FINGERPRINT)) {
        // -N talks over a serial port, so it cannot run without one.
        if (p.serial_port.empty()) {
            display.message(Error, "Must specify the serial port used for connecting");
            return 1;
        }
        status = fingerprint(updater, p, display, status);
    }
    // Many modules: each gets its own download when -G asks for one.
    if (p.commands.IsSet(CMD_UPDATE) && !p.commands.IsSet(CMD_DISCOVER) && IsFleetRun(p))
        return RunFleet(updater, p, display, store);
    // Getting here means no fleet run took the command, so --wait has nothing to wait for.
    if (p.wait) {
        display.message(Error, "--wait needs -U with --all or --fleet");
        return 1;
    }
    if (p.commands.IsSet(CMD_GET)) {
        if (p.serial_number == 0) {
            display.message(Error, "-G must specify a specific device via -d");
            display.message(Error, "--help for usage information");
            return 1;
        }
        status = get(updater, p, display);
    }
    // Each of these returns its own outcome directly, so only the first one set runs, and the
    // status from -N or -G is not combined with it.
    if (p.commands.IsSet(CMD_DISCOVER)) return discover(updater, p, display);
    if (p.commands.IsSet(CMD_UPDATE)) return update(updater, p, display);
    if (p.commands.IsSet(CMD_LIST_BUILDS)) return listBuilds(updater, p, display, false);
    if (p.commands.IsSet(CMD_LIST_LOCAL)) return listBuilds(updater, p, display, true);
    // -C and -I add their own outcome; they never hide a failed -N or -G.
    if (p.commands.IsSet(CMD_CHECK_BIRD))
        return updater.Check_BirdFile(p.bird_file) && status == 0 ? 0 : 1;
    // Under --json the document is built first and printed only when building succeeded. The exit
    // is 0 only if building, printing and any earlier -N or -G all succeeded.
    if (p.commands.IsSet(CMD_INFO) && p.json) {
        std::string doc;
        return StoreJson(store, p.serial_number, display, doc) && PrintJson(doc) == 0 && status == 0
                   ? 0
                   : 1;
    }
    if (p.commands.IsSet(CMD_INFO))
        return updater.Show_StoreInfo(p.serial_number) && status == 0 ? 0 : 1;
    // Reached when only -N or -G, or neither, was run.
    return status;
}

} // namespace

// Log output goes to standard error before parsing, so parse messages never mix with standard
// output. A parse failure prints the version line and the short usage, then exits with 1.
int RunUpdater(int argc, const char* const argv[]) {
    Parameters params;
    CLI_Display console;
    Log::SetOutput(stderr);

    if (!_get_params(argc, argv, params, console)) {
        printVersionLine(console);
        PrintShortUsage(stderr, kProgram);
        return 1;
    }
    // With --json, standard output carries the document alone.
    JsonRunDisplay jsonConsole;
    // The display is chosen only after parsing, because --json is known only then.
    UpdaterDisplayInterface& display =
        params.json ? static_cast<UpdaterDisplayInterface&>(jsonConsole) : console;
    printVersionLine(display);
    // Help, or a run with no command, exits with 0. The full usage is printed only when
    // params.help is set; otherwise the short usage is printed.
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY_COMMAND)) {
        if (params.help)
            PrintFullUsage(stderr, kProgram, params.log_mask_given);
        else
            PrintShortUsage(stderr, kProgram);
        return 0;
    }
    // The store is resolved only once a command will actually run, so help never makes the folder.
    std::string store = resolveStore(params, display);
    if (store.empty()) return 1;

    // The Updater shares the server URL, the store path and the display that every command below
    // uses.
    Updater updater(params.server_url, store, display);
    return runCommands(updater, params, display, store);
}
