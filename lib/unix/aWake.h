// aWake - a wake handle: a flag one thread raises to end another's wait on a descriptor
#pragma once

#include <cstdint>

#include "aError.h"

typedef struct aWake* aWakeRef;

// Waits of any length: no time-out.
#define aWAKE_FOREVER UINT32_MAX

// A new, lowered wake; null when the system has no handle to spare.
aWakeRef aWake_Create();
// Frees it and nulls the caller's pointer; nothing for null.
void aWake_Destroy(aWakeRef* wake);

// Raises the wake: a wait on it in progress ends, and so does the next one, until it is
// lowered. Raising a raised wake costs no system call.
void aWake_Raise(aWakeRef wake);
// Lowers it; answers whether it was raised. The one who acts on a wake lowers it, then
// looks at what the raiser changed.
bool aWake_Lower(aWakeRef wake);
// Whether it is raised now. A wait on a descriptor beside the wake asks this first.
bool aWake_IsRaised(aWakeRef wake);

// Waits until the wake is raised (aErrCancel, left raised) or timeoutMs pass (aErrTimeout).
aErr aWake_Wait(aWakeRef wake, uint32_t timeoutMs);

// Waits until fd polls with one of events, the wake is raised or timeoutMs pass: aErrNone
// with *revents set, aErrCancel (the wake, left raised; checked first, so a raised wake
// answers at once), aErrTimeout, or aErrIO. A null wake waits on fd alone.
aErr aWake_WaitWith(aWakeRef wake, int fd, short events, uint32_t timeoutMs, short* revents);

// The descriptor that polls readable while the wake may be raised, for a transport that
// polls through a library of its own; such a wait asks aWake_IsRaised first. -1 for null.
int aWake_Descriptor(aWakeRef wake);
