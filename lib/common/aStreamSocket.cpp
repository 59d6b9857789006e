// aStreamSocket - a TCP client stream that reconnects by itself
#include "aStreamSocket.h"

// Every failure, whether from opening the socket or creating the stream, collapses into
// aErrResource.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream) {
    if (!stream) return aErrResource;
    const aStreamProcs* procs = nullptr;
    void* ref = nullptr;
    if (aTransport_OpenSocket(address, port, &procs, &ref) != aErrNone) return aErrResource;
    if (aStream_CreateWithProcs(procs, ref, stream) != aErrNone) {
        procs->del(ref);
        return aErrResource;
    }
    // The descriptor is attached only once the stream exists.
    aStream_SetDescriptor(*stream, aTransport_SocketDescriptor);
    return aErrNone;
}
