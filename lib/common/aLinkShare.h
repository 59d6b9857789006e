// aLinkShare - one link per module however often it is opened, link servers on links, and
// client links to link servers
#pragma once

#include <cstdint>

#include "aCurve.h"
#include "aLink.h"

// Creators answer the id of a running link, or 0 on failure (leaving no entry behind).
// A module already linked is shared: its id comes back with one more user.

// USB module by serial number; synchronised with the module before it is answered.
aLinkRef aLink_CreateUSB(uint32_t serialNumber);
// Module on TCP/IP: address IPv4 in network byte order, port in host order.
aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);
// Module on a serial port carrying framed packets; baud one of 2400 .. 230400.
aLinkRef aLink_CreateSerial(uint32_t serialNumber, const char* portPath, uint32_t baud);
// Link over a stream the caller made. The link owns the stream once it is answered; on
// failure (0) the caller keeps it.
aLinkRef aLink_Create(aStreamRef stream);
// A client link to a link server at address (IPv4, network byte order) and port. With
// ref not 0 the existing link ref gains a user and is answered (0 when it is unknown).
aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef ref);
// A client link that authenticates with CURVE (see aStream_CreateSecureClient).
aLinkRef aLink_CreateSecureClient(uint32_t address, uint16_t port, const aCurveClientKeys* keys);
// Puts a link server on a USB, TCP/IP or serial device link and answers the device link
// itself, through which this process goes on reaching the module directly, taking turns
// with the server (aLinkTurn.h); the caller's use of deviceId is the one answered. port
// receives the server's port; interfaceAddress (in: 0 for loopback) the address it serves
// on. 0 when the server cannot be made or the module does not answer (the caller still
// holds deviceId then).
aLinkRef aLink_CreateServer(aLinkRef deviceId, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly);
// The same on a network interface, admitting only clients that authenticate with CURVE
// with one of keys' allowed public keys.
aLinkRef aLink_CreateSecureServer(aLinkRef deviceId, uint16_t* port, uint32_t* interfaceAddress,
                                  const aCurveServerKeys* keys);
// Drops one user; the last one stops the link and frees it. Always sets *id to 0.
// aErrParam for an unknown id.
aErr aLink_Destroy(aLinkRef* id);

// Number of users of the link; 0 for an unknown id.
int aLink_GetUseCount(aLinkRef id);
