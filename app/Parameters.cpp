// Parameters - the parsed command line and the option parser
#include "Parameters.h"

#include <cstring>
#include <string_view>

#include "Log.h"
#include "aDirectory.h"

namespace {

// LONG: the options added beyond the original command line.
enum Group { HELP = 0, COMMAND = 1, PARAMETER = 2, HTTPS_SERVER = 3, HTTP_SERVER = 4, LONG = 5 };

// One row of the option table: group picks the Parser method that handles it, and takesArgument
// tells _get_params to take a value from "=value" or from the next word.
struct Option {
    Group group;
    const char* text;
    bool takesArgument;
    bool inert; // accepted but does nothing, so the completion does not offer it
};

// Order matters: CommandLineOptions hands the rows out in this order, and matchOption checks them
// top to bottom. Matching is case-sensitive, so "-h" and "-H" are separate rows, and so are "-b"
// and "-B".
const Option kOptions[] = {
    {COMMAND, "-B", false, false},
    {COMMAND, "-L", false, false},
    {COMMAND, "-D", false, false},
    {COMMAND, "-G", false, false},
    {COMMAND, "-I", false, false},
    {COMMAND, "-U", false, false},
    {COMMAND, "-OVERRIDE", false, false},
    {COMMAND, "-N", false, false},
    {COMMAND, "-Y", false, true},
    {COMMAND, "-C", false, false},
    {HELP, "-h", false, false},
    {HELP, "-H", false, false},
    {HELP, "--help", false, false},
    {PARAMETER, "-n", false, true},
    {PARAMETER, "-X", true, false},
    {PARAMETER, "-Z", true, true},
    {PARAMETER, "-m", true, false},
    {PARAMETER, "-i", true, false},
    {PARAMETER, "-b", true, false},
    {PARAMETER, "-d", true, false},
    {PARAMETER, "-t", true, false},
    {PARAMETER, "-f", true, false},
    {PARAMETER, "-r", true, false},
    {PARAMETER, "-s", true, false},
    {PARAMETER, "-o", true, false},
    {PARAMETER, "-e", false, false},
    {PARAMETER, "-l", true, false},
    {PARAMETER, "-k", true, false},
    {PARAMETER, "-u", true, false},
    {HTTP_SERVER, "--http", false, false},
    {HTTPS_SERVER, "--https", false, false},
    {LONG, "--json", false, false},
    {LONG, "--no-verify", false, false},
    {LONG, "--verify-timeout", true, false},
    {LONG, "--all", false, false},
    {LONG, "--fleet", true, false},
    {LONG, "--jobs", true, false},
    {LONG, "--force", false, false},
    {LONG, "--wait", false, false},
};

} // namespace

// Each text is a pointer to a string literal, so the words stay valid for the life of the program.
std::vector<OptionWord> CommandLineOptions() {
    std::vector<OptionWord> words;
    for (const Option& o : kOptions)
        words.push_back({o.text, o.takesArgument, o.inert});
    return words;
}

namespace {

size_t leadingDashes(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && s[n] == '-')
        n++;
    return n;
}

// The option the word names: an exact match, else the one option it is a leading
// part of. Null when unknown or ambiguous.
const Option* matchOption(std::string_view word) {
    // Only options with the same count of leading dashes compete. So "-h" never prefix-matches
    // "--help", and "--h" matches "--help", "--http" and "--https" at once, which makes it
    // ambiguous.
    size_t dashes = leadingDashes(word);
    const Option* prefixMatch = nullptr;
    int prefixMatches = 0;
    for (const Option& o : kOptions) {
        std::string_view text(o.text);
        if (leadingDashes(text) != dashes) continue;
        // An exact match wins even when it is also the start of a longer option: "--http" returns
        // its own row and never reaches "--https".
        if (text == word) return &o;
        // When the option is shorter than the word, substr yields the whole option text, which
        // differs from the word, so a longer word never matches. Example: "--j" starts both
        // "--json" and "--jobs" and gets null, while "--jo" gets "--jobs".
        if (text.substr(0, word.size()) == word) {
            prefixMatch = &o;
            prefixMatches++;
        }
    }
    return prefixMatches == 1 ? prefixMatch : nullptr;
}

bool allOf(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool isHex(char c) {
    // strchr finds the string's own terminator when asked for '\0', hence the second test.
    return strchr("0123456789abcdefABCDEF", c) != nullptr && c != '\0';
}
bool isDecimal(char c) {
    return c >= '0' && c <= '9';
}

// Only called on characters already checked as digits of the base. OR-ing 0x20 lowercases a
// letter: 'B' becomes 'b', which gives 11.
uint32_t hexValue(char c) {
    if (c >= '0' && c <= '9') return uint32_t(c - '0');
    return uint32_t((c | 0x20) - 'a' + 10);
}

// Hexadecimal digits only, reduced to 32 bits; 0 for anything else.
uint32_t parseSerial(std::string_view s) {
    if (s.empty() || !allOf(s, isHex)) return 0;
    uint32_t value = 0;
    // Each digit shifts the older ones up, so only the last eight digits survive: "123456789"
    // gives 0x23456789. Every caller treats a result of 0 as invalid, so "00000000" fails as well.
    for (char c : s)
        value = (value << 4) | hexValue(c);
    return value;
}

// Decimal digits only; 0 for anything else, or for a value past 32 bits.
uint32_t parseDecimal(std::string_view s) {
    if (s.empty() || !allOf(s, isDecimal)) return 0;
    uint64_t value = 0;
    for (char c : s) {
        // The value is checked after every digit, so it never goes past UINT32_MAX*10+9, which
        // fits in 64 bits. "4294967296" gives 0, the same as "0".
        value = value * 10 + uint64_t(c - '0');
        if (value > UINT32_MAX) return 0;
    }
    return uint32_t(value);
}

// The -b text: the decimal value, "0" for anything but digits. Digits past 32 bits
// stay as given, so the build check refuses them rather than taking the latest build.
std::string buildText(std::string_view s) {
    if (s.empty() || !allOf(s, isDecimal)) return "0";
    uint32_t value = parseDecimal(s);
    // A 0 from a text that has a nonzero digit means it overflowed. Examples: "007" gives "7",
    // "000" gives "0", and "4294967296" is kept as given.
    if (value == 0 && s.find_first_not_of('0') != std::string_view::npos) return std::string(s);
    return std::to_string(value);
}

// Reads digits of the base from s; answers the value and leaves the rest in rest.
uint32_t parseMask(std::string_view s, std::string_view& rest) {
    // An argument of "0x" alone leaves no digits, so it gives 0 with nothing left over. A leading
    // 0 without the x stays decimal: "010" is ten.
    bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (hex) s.remove_prefix(2);
    uint32_t value = 0;
    size_t i = 0;
    for (; i < s.size(); i++) {
        char c = s[i];
        if (hex ? !isHex(c) : !isDecimal(c)) break;
        // hexValue serves both bases because it maps '0' to '9' the same way in each. Unsigned
        // arithmetic wraps a value too large for 32 bits.
        value = value * (hex ? 16 : 10) + hexValue(c);
    }
    // The unread part goes to rest: "12k" gives 12 and leaves "k".
    rest = s.substr(i);
    return value;
}

std::string_view stripHexPrefix(std::string_view s, const char* logLine) {
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", logLine);
        s.remove_prefix(2);
    }
    return s;
}

std::string lastPathComponent(const char* word) {
    std::string s = word ? word : "";
    size_t cut = s.find_last_of("/\\");
    return cut == std::string::npos ? s : s.substr(cut + 1);
}

// Holds references to the parameters and the display, so it must not outlive either. It writes
// straight into params as each option arrives.
class Parser {
  public:
    Parser(Parameters& p, UpdaterDisplayInterface& d) : params(p), display(d) {}

    // False when the option fails the parse.
    bool apply(const Option& o, std::string_view arg);
    // Counts --http, --https and -u, so that _get_params can refuse more than one server choice
    // after the loop.
    int serverChoices = 0;

  private:
    bool command(std::string_view text);
    bool longOption(std::string_view text, std::string_view arg);
    bool count(std::string_view text, std::string_view arg, int low, int high, int& out);
    bool parameter(std::string_view text, std::string_view arg);
    bool serial(std::string_view arg, uint32_t& out, bool router);
    bool transport(std::string_view arg);
    void mask(std::string_view text, std::string_view arg);
    // The views are copied into strings because a string_view need not end in a NUL. b defaults to
    // empty, so a format with one %s ignores it.
    void error(const char* format, std::string_view a, std::string_view b = {}) {
        display.message(UpdaterDisplayInterface::Error, format, std::string(a).c_str(),
                        std::string(b).c_str());
    }

    Parameters& params;
    UpdaterDisplayInterface& display;
};

bool Parser::apply(const Option& o, std::string_view arg) {
    switch (o.group) {
    case HELP:
        // Setting help makes _get_params return at once, skipping any later options.
        params.commands.Set(CMD_HELP);
        params.help = true;
        return true;
    case COMMAND:
        return command(o.text);
    case PARAMETER:
        return parameter(o.text, arg);
    case HTTP_SERVER:
        params.server_url = UPDATER_DEFAULT_HTTP_URL;
        serverChoices++;
        return true;
    case HTTPS_SERVER:
        params.server_url = UPDATER_DEFAULT_HTTPS_URL;
        serverChoices++;
        return true;
    case LONG:
        return longOption(o.text, arg);
    }
    return true;
}

bool Parser::longOption(std::string_view text, std::string_view arg) {
    // Flag options ignore arg. --fleet stores its argument unchecked. Only the two counted options
    // can fail.
    if (text == "--json") params.json = true;
    if (text == "--no-verify") params.verify = false;
    if (text == "--all") params.all = true;
    if (text == "--force") params.force = true;
    if (text == "--wait") params.wait = true;
    if (text == "--fleet") params.fleet = arg;
    if (text == "--verify-timeout") return count(text, arg, 1, 3600, params.verify_timeout);
    if (text == "--jobs") return count(text, arg, 1, 64, params.jobs);
    return true;
}

// A whole number within its bounds; anything else fails the parse.
bool Parser::count(std::string_view text, std::string_view arg, int low, int high, int& out) {
    uint32_t value = parseDecimal(arg);
    // Both bounds are positive, so the unsigned compare holds. Any unparsable or overflowing text
    // parses as 0 and falls below low: "--jobs=0", "--jobs=x" and "--jobs=99999999999" all fail.
    if (value >= uint32_t(low) && value <= uint32_t(high)) {
        out = int(value);
        return true;
    }
    display.message(UpdaterDisplayInterface::Error, "Invalid value for %s: [%s] (%d to %d)",
                    std::string(text).c_str(), std::string(arg).c_str(), low, high);
    return false;
}

bool Parser::command(std::string_view text) {
    // Dispatch is on the second character alone, so "-OVERRIDE" lands on 'O'. "-Y" has no case, so
    // it reaches the default, is reported as unhandled and fails the parse.
    switch (text[1]) {
    case 'B':
        params.commands.Set(CMD_LIST_BUILDS);
        return true;
    case 'L':
        params.commands.Set(CMD_LIST_LOCAL);
        return true;
    case 'D':
        params.commands.Set(CMD_DISCOVER);
        return true;
    case 'G':
        params.commands.Set(CMD_GET);
        return true;
    case 'I':
        params.commands.Set(CMD_INFO);
        return true;
    case 'U':
        params.commands.Set(CMD_UPDATE);
        return true;
    case 'O':
        params.override = true;
        return true;
    case 'N':
        params.commands.Set(CMD_FINGERPRINT);
        return true;
    case 'C':
        params.commands.Set(CMD_CHECK_BIRD);
        return true;
    default:
        error("Unhandled command: [%s]", text);
        return false;
    }
}

bool Parser::parameter(std::string_view text, std::string_view arg) {
    switch (text[1]) {
    case 'n':
        params.n_flag = true;
        return true;
    case 'e':
        params.echo = true;
        return true;
    case 'X':
        mask(text, arg);
        return true;
    case 'Z':
        params.commands.Set(CMD_RESERVED_Z);
        return true;
    case 'm':
        // Only the start of the text counts: "1", "10" and "true" turn it on, while "yes" and "0"
        // turn it off.
        params.use_uei_bytes = arg.substr(0, 1) == "1" || arg.substr(0, 4) == "true";
        return true;
    case 'i':
        params.store_dir = arg;
        return true;
    case 'b':
        params.build = buildText(arg);
        return true;
    case 'o':
        params.baud_rate = parseDecimal(arg);
        return true;
    case 'd':
        return serial(arg, params.serial_number, false);
    case 'r':
        return serial(arg, params.router_serial, true);
    case 't':
        return transport(arg);
    case 'f':
        params.bird_file = arg;
        return true;
    case 's':
        params.serial_port = arg;
        return true;
    case 'l':
        params.log_message = arg;
        return true;
    case 'k':
        params.log_file = arg;
        return true;
    case 'u':
        params.server_url = arg;
        serverChoices++;
        return true;
    }
    return true;
}

bool Parser::serial(std::string_view arg, uint32_t& out, bool router) {
    // The error message quotes the argument with its "0x" already removed.
    arg = stripHexPrefix(arg, router ? "Discarding '0x' router serial number prefix\n"
                                     : "Discarding '0x' serial number prefix\n");
    out = parseSerial(arg);
    // Non-hex text, an empty argument and all zeros all give 0 and fail.
    if (out != 0) return true;
    error(router ? "Invalid router serial number obtained from argument [%s]"
                 : "Invalid serial number obtained from argument [%s]",
          arg);
    return false;
}

bool Parser::transport(std::string_view arg) {
    params.transport_given = true;
    // The match is on a prefix, so "TCP" and "TCPIP" both select TCPIP, and "USB2" selects USB.
    if (arg.substr(0, 3) == "USB")
        params.transport = USB;
    else if (arg.substr(0, 3) == "TCP")
        params.transport = TCPIP;
    else if (arg.substr(0, 7) == "RECOVER")
        params.transport = TRANSPORT_RECOVER;
    else {
        params.transport = INVALID;
        error("Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
              arg);
        return false;
    }
    return true;
}

void Parser::mask(std::string_view text, std::string_view arg) {
    // Set before the argument is checked, so it stays true even when the mask is rejected. The
    // method returns nothing, and apply answers true, so a bad -X is reported but does not fail
    // the parse.
    params.log_mask_given = true;
    std::string_view rest;
    uint32_t value = parseMask(arg, rest);
    if (!rest.empty()) {
        error("Invalid format for \"%s\" parameter, unprocessed characters [%s]", text, rest);
        return;
    }
    params.log_mask = value;
    Log::ActivatePackage(value);
}

} // namespace

bool _get_params(int argc, const char* const argv[], Parameters& params,
                 UpdaterDisplayInterface& display) {
    // Resets every field to its default on each call.
    params = Parameters{};
    params.program_name = lastPathComponent(argc > 0 ? argv[0] : nullptr);
    char home[2048];
    // home_dir stays empty when the lookup fails.
    if (aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone) params.home_dir = home;
    Log::log(DEBUG_APP, "Home directory:[%s]\n", params.home_dir.c_str());

    Parser parser(params, display);
    bool ok = true;
    for (int i = 1; i < argc; i++) {
        std::string_view word(argv[i]);
        // Words that do not start with a dash are skipped, and so are unknown or ambiguous
        // options, without any message.
        if (word.empty() || word[0] != '-') continue;
        size_t eq = word.find('=');
        const Option* o = matchOption(word.substr(0, eq));
        if (!o) continue;
        std::string_view arg;
        if (eq != std::string_view::npos) {
            // An "=value" on an option that takes no argument drops the whole word. An empty
            // value, or one that starts with a dash, drops it as well.
            if (!o->takesArgument) continue;
            arg = word.substr(eq + 1);
            if (arg.empty() || arg[0] == '-') continue;
        } else if (o->takesArgument) {
            // When the value is missing, the option is skipped and the next word is not consumed.
            // In "-d -B", -d is dropped and -B is handled on the next pass.
            if (i + 1 >= argc || argv[i + 1][0] == '-') continue;
            arg = argv[++i];
        }
        if (!parser.apply(*o, arg)) ok = false;
        if (params.help) return true;
    }

    // More than one choice fails the run, even though the last URL given was stored.
    if (parser.serverChoices > 1) {
        display.message(UpdaterDisplayInterface::Error,
                        "Multiple update server URLs specified. Choose one of: --https, --http, "
                        "or -U <host:port>.");
        ok = false;
    }
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.program_name.c_str());
    for (int i = 1; i < argc; i++)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
    return ok;
}
