// aNet - IPv4 addresses as the core holds them (network byte order) and as dotted text
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Room for the longest dotted address and its end.
constexpr size_t aNET_ADDRESS_TEXT = 16;

// Writes the dotted form of address into text; false (text left empty where it has room)
// when size is under aNET_ADDRESS_TEXT or text is null.
bool aNet_AddressText(uint32_t address, char* text, size_t size);
// The dotted form of address as a string.
std::string aNet_Address(uint32_t address);

// Reads a dotted IPv4 address into address; false for null, empty or anything else.
bool aNet_ParseAddress(const char* text, uint32_t* address);

// "address:port" of the IPv4 peer connected on descriptor; empty when there is none.
std::string aNet_PeerText(int descriptor);
