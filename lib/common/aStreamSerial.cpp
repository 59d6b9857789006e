// aStreamSerial - streams over a serial port, raw or carrying framed packets
#include "aStreamSerial.h"

#include "aStreamCobs.h"

// On success the new stream owns the transport and releases it when destroyed. A null result
// pointer answers aErrResource before any port is opened, and errors from opening the port are
// passed on unchanged.
aErr aStream_CreateSerial(const char* port, uint32_t baudIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStreamRef* stream) {
    if (!stream) return aErrResource;
    const aStreamProcs* procs = nullptr;
    void* ref = nullptr;
    aErr err = aTransport_OpenSerial(port, baudIndex, parity, dataBits, stopBits, &procs, &ref);
    if (err != aErrNone) return err;
    // No stream took the transport, so it is released here; otherwise the opened port would stay
    // held.
    if (aStream_CreateWithProcs(procs, ref, stream) != aErrNone) {
        procs->del(ref);
        return aErrResource;
    }
    return aErrNone;
}

// This gathers the new stream in a local, so the caller's pointer is written only once the framed
// stream exists and stays untouched on any failure.
aErr aStream_CreateSerial_Packetized(const char* port, uint32_t baudIndex, bool parity,
                                     uint32_t dataBits, uint32_t stopBits, aStreamRef* stream) {
    if (!stream) return aErrResource;
    const aStreamProcs* procs = nullptr;
    void* ref = nullptr;
    aErr err = aTransport_OpenSerial(port, baudIndex, parity, dataBits, stopBits, &procs, &ref);
    if (err != aErrNone) return err;
    aStreamRef s = nullptr;
    // The framed stream frees its own record on failure but leaves the transport below alone, so
    // the port is released here.
    if (aStream_CreateCobsEncodingWithProcs(procs, ref, &s) != aErrNone) {
        procs->del(ref);
        return aErrResource;
    }
    *stream = s;
    return aErrNone;
}
