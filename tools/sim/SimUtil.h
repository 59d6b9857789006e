// SimUtil - small helpers the simulator's parts share: option values, hex text, ptys
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A whole unsigned number no larger than max (base 0: decimal, 0x hex or 0 octal).
bool SimUtil_Number(const std::string& text, uint64_t max, uint64_t& out, int base = 0);
// yes/on/true/1 or no/off/false/0.
bool SimUtil_Boolean(const std::string& text, bool& out);
// Lower-case hex digits, two a byte.
std::string SimUtil_Hex(const std::vector<uint8_t>& bytes);
// A raw pseudo-terminal: a non-blocking master, and a slave descriptor of our own that keeps
// the master from reporting a hang-up while no host holds the port. Both close on exec.
// The error text, or "" with master, slaveHold and the slave's path set.
std::string SimUtil_OpenRawPty(int& master, int& slaveHold, std::string& path);
