// aStreamClient - the stream of a client link: packets to and from a link server
#pragma once

#include <cstdint>

#include "aCurve.h"
#include "aStream.h"

// Connects to a link server at address (IPv4, network byte order) and port. Each write
// is one frame to the server (one packet's wire image); reads hand out the bytes of the
// frames the server sends, in order, waiting up to one second for the next frame
// (aErrNotReady when none came). Single-byte puts answer aErrUnimplemented.
// The caller's pointer is nulled first and receives the stream on success. aErrParam
// for a null pointer, aErrMemory, aErrConnection, aErrResource.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);

// The same, authenticating with CURVE when keys names a server key (null or an empty
// server key: none). A server that refuses the keys answers aErrConnection.
aErr aStream_CreateSecureClient(uint32_t address, uint16_t port, const aCurveClientKeys* keys,
                                aStreamRef* stream);
