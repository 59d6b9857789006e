// updater-completion - makes the bash completion for Updater from its template at build
// time, with the options of the parser's table and the serial baud table, so the completion
// cannot fall behind the command line. Not installed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Parameters.h"
#include "aTransport.h"

namespace {

std::string join(bool (*wanted)(const OptionWord&)) {
    std::string words;
    for (const OptionWord& o : CommandLineOptions())
        if (wanted(o)) words += (words.empty() ? "" : " ") + std::string(o.text);
    return words;
}

std::string bauds() {
    std::string words;
    for (uint32_t baud : aSERIAL_BAUDS)
        words += (words.empty() ? "" : " ") + std::to_string(baud);
    return words;
}

// Replaces every @name@ in text; false when the template has none, so a template and
// this program that drift apart fail the build instead of shipping a stale list.
bool fill(std::string& text, const std::string& name, const std::string& value) {
    const std::string marker = "@" + name + "@";
    size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    for (; at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: updater-completion TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    if (!in || out.empty()) {
        fprintf(stderr, "updater-completion: cannot read %s\n", argv[1]);
        return 1;
    }
    bool ok =
        fill(out, "OPTIONS", join([](const OptionWord& o) { return !o.inert; })) &&
        fill(out, "ARGUMENT_OPTIONS", join([](const OptionWord& o) { return o.takesArgument; })) &&
        fill(out, "BAUDS", bauds());
    if (!ok) {
        fprintf(stderr, "updater-completion: %s has a word this program does not fill\n", argv[1]);
        return 1;
    }
    std::ofstream file(argv[2], std::ios::trunc);
    file << out;
    file.close();
    if (!file) {
        fprintf(stderr, "updater-completion: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
