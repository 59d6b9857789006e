// aDiscovery - link specifiers and the enumeration of reachable modules
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aDiscoveryBackend.h"
#include "aLinkTypes.h"

// Enumerates the modules of one link type and calls the callback for each; answers
// how many calls set found. networkInterface (network byte order) chooses the
// interface for network searches; 0 or 127.0.0.1 chooses none. Types 0, 3 and
// above 7 find nothing.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* context, uint32_t networkInterface);

// The first module of that type with that serial number, or null. The caller owns
// the result (aLinkSpec_Destroy).
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

// The first module of that type with a non-zero serial number, or null.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// A new zeroed specifier of that type, or null.
linkSpec* aLinkSpec_Create(linkType type);
// A new copy of all 128 bytes, or null.
linkSpec* aLinkSpec_Copy(const linkSpec* spec);
// Releases the specifier and nulls the caller's pointer; aErrParam when it is null.
aErr aLinkSpec_Destroy(linkSpec** spec);

// Forgets the process's view of the USB bus, so the next search sees modules that
// re-enumerated since (a module restarting into its loader, say). Every USB link must
// be closed first.
void aDiscovery_RefreshUSB();

// ---- Link servers ---------------------------------------------------------------------------

// Local discovery: a request to group 224.0.0.7 port 9850 + k, the reply to port 9950 + k,
// for the slots k a server holds on the loopback interface.
#define aDISCOVERY_LOCAL_GROUP "224.0.0.7"
#define aDISCOVERY_LOCAL_SLOTS 50
#define aDISCOVERY_LOCAL_REQUEST_PORT 9850
#define aDISCOVERY_LOCAL_REPLY_PORT 9950
#define aDISCOVERY_LOCAL_REQUEST 0xABCDDCBAu // four bytes, little-endian
// Beacon discovery on a network interface.
#define aDISCOVERY_BEACON_PORT 8585
#define aDISCOVERY_BEACON_SERVICE "Corvane2-Discovery"

// Finds link servers and reports each once with the type it advertises: on this host
// (networkInterface 0 or 127.0.0.1, or a host without interfaces) by local discovery,
// otherwise by beacons on that interface. Answers how many calls set found.
uint8_t aDiscovery_Enumerate_aLoomModules(aDiscoveryModuleFoundProc callback, void* context,
                                          uint32_t networkInterface);

// Reads a link server's reply or beacon into spec: true when it is exactly one specifier
// and, with loopbackOnly, one of this host (127.0.0.1, or self, this host's beacon address,
// when not 0). Searches take only what it accepts.
bool aDiscovery_ReadServerSpec(const uint8_t* bytes, size_t length, bool loopbackOnly,
                               uint32_t self, linkSpec* spec);

// Up to maximum IPv4 addresses (network byte order) of the host's interfaces as CZMQ
// lists them; 0 for a null list.
size_t aDiscovery_GetIPv4Interfaces(uint32_t* list, size_t maximum);

// The dotted form of an address (network byte order) in a zeroed buffer; its length, or
// 0 when size is below 16 or the conversion fails.
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);
