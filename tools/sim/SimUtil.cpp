// SimUtil - small helpers the simulator's parts share: option values, hex text, ptys
#include "SimUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>

// Leading signs and spaces are refused up front because strtoull would skip whitespace and accept
// a minus, turning "-1" into the largest value; an empty string is refused too.
bool SimUtil_Number(const std::string& text, uint64_t max, uint64_t& out, int base) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, base);
    // errno catches overflow of unsigned long long, *end catches trailing text and max bounds the
    // rest: with base 0, "0x10" gives 16, while "12abc" and "300" against max 255 both fail and
    // leave out untouched.
    if (errno || *end || v > max) return false;
    out = v;
    return true;
}

bool SimUtil_Boolean(const std::string& text, bool& out) {
    // The comma expression stores true in out and then returns true.
    if (text == "yes" || text == "on" || text == "true" || text == "1") return out = true, true;
    // The assignment yields false, so negating it returns true with out set to false.
    if (text == "no" || text == "off" || text == "false" || text == "0") return !(out = false);
    return false;
}

std::string SimUtil_Hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

// The slave is made raw so bytes pass through without echo or line editing, and the master is made
// non-blocking so a poll loop never stalls on it.
std::string SimUtil_OpenRawPty(int& master, int& slaveHold, std::string& path) {
    char name[128] = {};
    if (openpty(&master, &slaveHold, name, nullptr, nullptr) != 0)
        return std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    termios t{};
    tcgetattr(slaveHold, &t);
    cfmakeraw(&t);
    tcsetattr(slaveHold, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slaveHold, F_SETFD, FD_CLOEXEC);
    path = name;
    return "";
}
