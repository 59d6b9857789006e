// aServer - shares one device link with any number of clients over ZeroMQ
#pragma once

#include <cstdint>

#include "aError.h"
#include "aLink.h"

typedef struct aServer* aServerRef;

// A server for an existing USB, TCP/IP or serial device link; null for an unknown id or
// another link type. interfaceAddress is IPv4 in network byte order (0 means 127.0.0.1);
// localOnly serves on the loopback interface only and answers local discovery there.
aServerRef aServer_Create(aLinkRef deviceId, uint32_t interfaceAddress, bool localOnly);

// Before aServer_Start: clients must authenticate with CURVE, with one of the allowed
// public keys; keys holds the server's own pair too. aErrParam for bad keys or a
// started server.
struct aCurveServerKeys;
aErr aServer_RequireCurve(aServerRef server, const aCurveServerKeys* keys);

// Builds the sockets and tasks and takes over the device link's received packets.
// aErrResource on any failure, aErrParam for null.
aErr aServer_Start(aServerRef server);

// Tears down tasks and sockets, frees the server and nulls the caller's pointer.
aErr aServer_Destroy(aServerRef* server);

// The port clients connect to, and the interface it is bound on (network byte order).
aErr aServer_GetPort(aServerRef server, uint16_t* port);
aErr aServer_GetInterface(aServerRef server, uint32_t* interfaceAddress);

// What the server advertises; discovery is answered only once the model is known.
aErr aServer_SetModuleAddress(aServerRef server, uint8_t address);
aErr aServer_SetModel(aServerRef server, uint8_t model);

// Makes the server forget the request it is serving: its replies are dropped.
aErr aServer_FlushFIFO(aServerRef server);

// Told of every client connection that comes or goes, on a server task: joined is true
// for a new connection; peer is "ADDRESS:PORT". Process-wide; null stops it.
typedef void (*aServerClientObserver)(bool joined, const char* peer, void* ref);
void aServer_SetClientObserver(aServerClientObserver observer, void* ref);
