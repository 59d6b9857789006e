// aDiscovery - link specifiers and the enumeration of reachable modules
#pragma once

#include <cstdint>

#include "aError.h"
#include "aDiscoveryBackend.h"
#include "aLinkSpec.h"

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
