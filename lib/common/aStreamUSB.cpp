// aStreamUSB - a module on USB as a byte stream
#include "aStreamUSB.h"

// The caller's pointer is nulled before the serial number is checked, so it is null after any
// failure.
aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRef* stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    if (serialNumber == 0) return aErrParam;
    const aStreamProcs* procs = nullptr;
    void* ref = nullptr;
    aErr err = aTransport_OpenUSB(serialNumber, &procs, &ref);
    if (err != aErrNone) return err;
    if (aStream_CreateWithProcs(procs, ref, stream) != aErrNone) {
        procs->del(ref);
        // A stream that cannot be made reports aErrMemory once the opened transport is released.
        return aErrMemory;
    }
    return aErrNone;
}
