// aDiscoveryBackend - what an OS back end offers the discovery: modules on USB and on
// the local network
#pragma once

#include <cstddef>
#include <cstdint>

#include "aLinkTypes.h"
#include "aProtocol.h"

// Replies are awaited until this long passes without one.
constexpr int aDISCOVERY_WINDOW_MS = 2000;

// Calls back for each module on USB (vendor and product id rule, eight-character
// serial text); answers how many calls set found.
uint8_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* context);
// Modules on USB that the last enumeration skipped because their node could not be
// opened for lack of permission.
int aDiscovery_USBRefused();

// The specifier a module's discovery reply of length bytes from source (network byte
// order) describes; false for a reply too short to carry a serial number.
bool aDiscovery_ParseTCPIPReply(const uint8_t* reply, size_t length, uint32_t source,
                                linkSpec* spec);

// Multicasts a request through the chosen interface (network byte order; 0 or
// 127.0.0.1 for every IPv4 interface of the host) and calls back for each reply.
uint8_t aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* context,
                                  uint32_t networkInterface);
