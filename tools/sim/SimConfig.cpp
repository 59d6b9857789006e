// SimConfig - the simulator's command line and configuration file
#include "SimConfig.h"

#include "SimUtil.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "FirmwareStamp.h"

namespace {

// Parses pairs of hex digits into bytes, so "0a1B" gives {0x0A, 0x1B}. Empty or odd-length text
// fails before out is touched; a bad pair further on fails with out already cleared and holding
// the bytes parsed before it.
bool hexBytes(const std::string& text, std::vector<uint8_t>& out) {
    if (text.empty() || text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t v;
        if (!SimUtil_Number(text.substr(i, 2), 255, v, 16)) return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

// Strips spaces, tabs and carriage returns from both ends, so lines of a file with CRLF endings
// compare equal to plain ones; text that is all blanks gives "".
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

} // namespace

// ParseArgs lets these keys stand alone on the command line, where they mean "yes", or take a
// following word only when that word parses as a boolean.
bool SimConfig_IsSwitch(const std::string& key) {
    return key == "pty" || key == "usb" || key == "usb-node" || key == "uei-bytes" ||
           key == "no-load-reply" || key == "busy" || key == "data-takes-nothing" ||
           key == "no-write-reply" || key == "bad-lengths" || key == "verbose" || key == "lpc" ||
           key == "in-loader" || key == "half-run" || key == "chip-silent" || key == "chip-crp" ||
           key == "chip-resync" || key == "chip-noise";
}

// Each branch checks value and writes it into the module's config, its faults or its setup,
// returning "" on success or the error text. Keys beginning with "imx" go to SimImx_Option before
// any other key is tried.
std::string SimConfig_ModuleOption(SimModuleSetup& s, const std::string& key,
                                   const std::string& value) {
    SimModuleConfig& m = s.module;
    SimFaults& f = m.faults;
    uint64_t n = 0;
    bool b = false;
    std::string bad = "bad value for " + key + ": " + value;
    // Every numeric branch parses value through this into the shared n, bounded by max, so a
    // branch reads n only after num has succeeded.
    auto num = [&](uint64_t max, int base = 0) { return SimUtil_Number(value, max, n, base); };
    if (key.rfind("imx", 0) == 0) return SimImx_Option(s.imx, key, value);
    if (key == "serial") {
        // At most eight hex digits and never 0, because 0 in SimModuleSetup::on means "on no bus"
        // and could not name this module as a router.
        if (value.size() > 8 || !num(UINT32_MAX, 16) || n == 0) return bad;
        m.serial = uint32_t(n);
    } else if (key == "model") {
        if (!num(255)) return bad;
        m.model = uint8_t(n);
    } else if (key == "address" || key == "router") {
        // Odd values are rejected by the low bit, so only 2, 4, ..., 254 pass.
        if (!num(254) || n == 0 || n & 1) return bad + " (even, 2 to 254)";
        (key == "address" ? m.address : m.router) = uint8_t(n);
        // While router still holds 2, setting address moves router along with it: "address = 6"
        // leaves router 6. A router key given after address overrides this.
        if (key == "address" && m.router == 2) m.router = uint8_t(n);
    } else if (key == "discovery-address") {
        if (!num(254) || n == 0 || n & 1) return bad + " (even, 2 to 254)";
        m.announced = uint8_t(n);
    } else if (key == "version") {
        auto packed = FirmwareStamp_PackVersion(value.c_str());
        // The packer yields nothing for text it cannot read, which is reported with the expected
        // form.
        if (!packed) return bad + " (MAJOR.MINOR.PATCH)";
        m.version = *packed;
    } else if (key == "build" || key == "features" || key == "load-base") {
        if (!num(UINT32_MAX)) return bad;
        (key == "build" ? m.build : key == "features" ? m.features : m.loadBase) = uint32_t(n);
    } else if (key == "name") {
        if (value.size() > 4096) return bad;
        m.name = value;
    } else if (key == "uei-bytes" || key == "pty" || key == "no-load-reply" || key == "busy" ||
               key == "in-loader") {
        if (!SimUtil_Boolean(value, b)) return bad;
        (key == "uei-bytes"   ? m.ueiBytes
         : key == "pty"       ? s.pty
         : key == "busy"      ? f.busy
         : key == "in-loader" ? m.inLoader
                              : f.noLoadReply) = b;
    } else if (key == "data-takes-nothing" || key == "no-write-reply" || key == "bad-lengths" ||
               key == "half-run") {
        if (!SimUtil_Boolean(value, b)) return bad;
        (key == "data-takes-nothing" ? f.dataTakesNothing
         : key == "no-write-reply"   ? f.noWriteReply
         : key == "half-run"         ? f.halfRun
                                     : f.badLengths) = b;
    } else if (key == "uei-replies") {
        if (value != "long" && value != "command") return bad + " (long or command)";
        f.ueiReplies = value;
    } else if (key == "init-reply") {
        // Accepts 0 and 2 to 6; only 1 is turned away.
        if (!num(6) || n == 1) return bad + " (data bytes of the INIT reply, 2 to 6)";
        f.initReplyBytes = uint8_t(n);
    } else if (key == "noise" || key == "flood") {
        if (!num(1000000)) return bad;
        (key == "noise" ? f.noise : f.flood) = uint32_t(n);
    } else if (key == "usb" || key == "usb-node") {
        if (!SimUtil_Boolean(value, b)) return bad;
        (key == "usb" ? s.usb : s.usbNode) = b;
    } else if (key == "chunk") {
        // 0 is a loader's fault the host must survive, so it may be asked for.
        if (!num(65535)) return bad;
        m.chunkSize = uint16_t(n);
    } else if (key == "heartbeat") {
        if (!num(255)) return bad + " (tenths of a second, 0 to 255)";
        m.heartbeat = uint8_t(n);
    } else if (key == "after-load") {
        if (value == "keep")
            m.afterLoad = SimAfterLoad::Keep;
        else if (value == "reconnect")
            m.afterLoad = SimAfterLoad::Reconnect;
        else if (value == "deadbeef")
            m.afterLoad = SimAfterLoad::DeadBeef;
        else
            return bad + " (keep, reconnect or deadbeef)";
    } else if (key == "after-reboot") {
        if (value == "new")
            m.afterReboot = SimAfterReboot::New;
        else if (value == "old")
            m.afterReboot = SimAfterReboot::Old;
        else if (value == "gone")
            m.afterReboot = SimAfterReboot::Gone;
        else
            return bad + " (new, old or gone)";
    } else if (key == "appear-ms" || key == "leave-ms") {
        // Up to 3600000 ms, one hour.
        if (!num(3600000)) return bad;
        (key == "appear-ms" ? m.appearMs : m.leaveMs) = uint32_t(n);
    } else if (key == "restart-ms" || key == "reply-delay" || key == "baud") {
        // The three keys share one bound of 600000.
        if (!num(600000)) return bad;
        (key == "restart-ms" ? m.restartMs : key == "baud" ? f.baud : f.replyDelayMs) = uint32_t(n);
    } else if (key == "lack") {
        if (!num(63)) return bad;
        // Goes into a set: each "lack" key adds one value from 0 to 63, and a repeated value has
        // no further effect.
        m.lacks.insert(uint8_t(n));
    } else if (key == "drop-reply") {
        // HEX[,COUNT]: drop COUNT replies (default 1) whose data start with HEX.
        size_t comma = value.find(',');
        uint64_t count = 1;
        // "0A05,3" drops three replies whose data start with 0x0A 0x05; "0A05" alone drops one.
        // Without a comma, substr(0, npos) takes the whole value as the prefix.
        if (!hexBytes(value.substr(0, comma), f.dropReplyPrefix) ||
            (comma != std::string::npos &&
             !SimUtil_Number(value.substr(comma + 1), 1000000, count)))
            return bad + " (HEX[,COUNT])";
        f.dropReplies = int(count);
    } else if (key == "corrupt-sum" || key == "refuse-prepare" || key == "drop-after-data" ||
               key == "unplug-after-data") {
        if (!num(1000000)) return bad;
        (key == "corrupt-sum"       ? f.corruptSums
         : key == "refuse-prepare"  ? f.refusePrepares
         : key == "drop-after-data" ? f.dropAfterData
                                    : f.unplugAfterData) = int(n);
    } else if (key == "tcp") {
        // Stored as given; SimConfig_Build splits it into address and port and reports a bad port
        // there.
        s.tcp = value;
    } else if (key == "on") {
        if (value.size() > 8 || !num(UINT32_MAX, 16) || n == 0) return bad;
        s.on = uint32_t(n);
        // A module on a router's bus loses its default TCP endpoint, while an explicit [ADDR:]PORT
        // is kept; a "tcp" key given after "on" still wins.
        if (s.tcp == "yes") s.tcp = "no";
    } else {
        return "unknown option " + key;
    }
    return {};
}

// Returns true whenever key is a global key, even if its value was bad; the caller must then check
// error. Only verbose can set it.
bool SimConfig_GlobalOption(SimSetup& s, const std::string& key, const std::string& value,
                            std::string& error) {
    if (key == "bind")
        s.bind = value;
    else if (key == "discovery")
        s.discovery = value;
    else if (key == "discovery-fault")
        s.discoveryFault = value;
    else if (key == "dump-dir")
        s.dumpDir = value;
    else if (key == "verbose") {
        if (!SimUtil_Boolean(value, s.verbose)) error = "bad value for verbose: " + value;
    } else
        return false;
    return true;
}

std::string SimConfig_ParseText(const std::string& text, SimSetup& s) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // At most one of these is set. Each header points at the element it just appended and clears
    // the other, so no pointer is used after a later emplace_back into its vector.
    SimModuleSetup* current = nullptr;
    SimLpcConfig* chip = nullptr;
    while (std::getline(in, line)) {
        number++;
        std::string where = "line " + std::to_string(number) + ": ";
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line == "[module]") {
            s.modules.emplace_back();
            current = &s.modules.back();
            chip = nullptr;
            continue;
        }
        if (line == "[chip]") {
            s.lpcChips.emplace_back();
            chip = &s.lpcChips.back();
            current = nullptr;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) return where + "expected key = value or [module]";
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        std::string error;
        if (chip) {
            // Inside a chip section, "family = lpc" is accepted and ignored; every other key, or
            // another family, goes to the LPC parser.
            if (key != "family" || value != "lpc") error = SimLpc_Option(*chip, key, value);
        } else if (!current) {
            // Outside any section only global keys are known; once a section is open, a global key
            // falls to the module parser and fails there.
            if (!SimConfig_GlobalOption(s, key, value, error)) return where + "unknown key " + key;
        } else {
            error = SimConfig_ModuleOption(*current, key, value);
        }
        if (!error.empty()) return where + error;
    }
    return {};
}

// Collects the module options of the command line into one module and the chip options into one
// LPC chip, then either adds them to s or, with --config, reads the modules from that file
// instead.
std::string SimConfig_ParseArgs(int argc, char** argv, SimSetup& s) {
    SimModuleSetup one;
    bool moduleGiven = false, lpc = false;
    SimLpcConfig chip;
    std::string config;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) return "unexpected argument " + arg;
        std::string key = arg.substr(2), value;
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        } else if (SimConfig_IsSwitch(key)) {
            bool ignored;
            value = "yes";
            // "--busy" alone means yes, and "--busy no" consumes "no" because it parses as a
            // boolean, while "--busy --pty" leaves "--pty" for the next round.
            if (i + 1 < argc && SimUtil_Boolean(argv[i + 1], ignored)) value = argv[++i];
        } else {
            if (i + 1 >= argc) return "option --" + key + " needs a value";
            value = argv[++i];
        }
        std::string error;
        if (key == "config") {
            // Only the last --config counts; the file is read after every other argument has been
            // checked.
            config = value;
            continue;
        }
        if (key == "lpc" || key.rfind("chip-", 0) == 0) {
            // --lpc [--chip-KEY VALUE]...: a simulated LPC chip instead of a module.
            error = key == "lpc" ? "" : SimLpc_Option(chip, key.substr(5), value);
            if (!error.empty()) return error;
            lpc = true;
            continue;
        }
        // Global keys are tried before module keys, so a name that is both, such as verbose, is
        // taken as global.
        if (SimConfig_GlobalOption(s, key, value, error)) {
            if (!error.empty()) return error;
            continue;
        }
        error = SimConfig_ModuleOption(one, key, value);
        if (!error.empty()) return error;
        moduleGiven = true;
    }
    if (!config.empty()) {
        // Module options and a file's [module] sections cannot both describe the modules.
        if (moduleGiven) return "module options and --config exclude each other";
        std::ifstream f(config);
        if (!f) return "cannot read " + config;
        std::stringstream text;
        text << f.rdbuf();
        std::string error = SimConfig_ParseText(text.str(), s);
        return error.empty() ? "" : config + ": " + error;
    }
    // With --lpc alone only the chip is added. Without it one module is always added, even if no
    // module option was given.
    if (lpc) s.lpcChips.push_back(chip);
    if (!lpc || moduleGiven) s.modules.push_back(one);
    return {};
}

// Two passes over the modules: the first creates each one keyed by serial, and the second wires
// buses, USB, pty and TCP, so a module may name a router listed after it.
std::string SimConfig_Build(const SimSetup& s, Simulator& sim) {
    if (s.modules.empty() && s.lpcChips.empty()) return "no modules configured";
    std::map<uint32_t, SimModule*> bySerial;
    for (const auto& m : s.modules) {
        // Serials key the map, so a duplicate would leave one module unreachable.
        if (bySerial.count(m.module.serial)) return "serial number used twice";
        SimModuleConfig config = m.module;
        // A module on a bus names its router's address as its router.
        for (const auto& r : s.modules)
            if (m.on && r.module.serial == m.on) config.router = r.module.address;
        if (m.imx.enabled) SimImx_Prepare(m.imx, config);
        bySerial[m.module.serial] = &sim.add(config);
    }
    for (const auto& m : s.modules) {
        SimModule& module = *bySerial[m.module.serial];
        if (m.on) {
            auto router = bySerial.find(m.on);
            if (router == bySerial.end() || !sim.attach(*router->second, module))
                return "cannot put module at address " + std::to_string(m.module.address) +
                       " on the bus of its router";
        }
        if (m.on && (m.usb || m.usbNode)) return "a module on a router's bus has no USB of its own";
        if (m.imx.enabled) {
            // An i.MX loader is reached only through its chip's attachment, so continue skips its
            // pty, USB and TCP endpoints.
            if (m.on || m.usb || m.usbNode || m.pty)
                return "an i.MX chip is reached only as itself";
            SimImx_Attach(m.imx, sim, module);
            continue;
        }
        if (m.pty) sim.openPty(module);
        if (m.usb) sim.attachUsb(module);
        if (m.usbNode) sim.attachKernelNode(module);
        if (m.tcp == "no") continue;
        std::string address = s.bind, port = "0";
        if (m.tcp != "yes") {
            size_t colon = m.tcp.rfind(':');
            port = colon == std::string::npos ? m.tcp : m.tcp.substr(colon + 1);
            if (colon != std::string::npos) address = m.tcp.substr(0, colon);
        }
        uint64_t p;
        if (!SimUtil_Number(port, 65535, p)) return "bad tcp port " + m.tcp;
        sim.listenTcp(module, address, uint16_t(p));
    }
    if (!s.discovery.empty()) sim.setDiscovery(s.discovery);
    // The fault text is checked only here, even when it is empty.
    if (!sim.setDiscoveryFault(s.discoveryFault))
        return "bad value for discovery-fault: " + s.discoveryFault;
    sim.setDumpDir(s.dumpDir);
    sim.setVerbose(s.verbose);
    return {};
}
