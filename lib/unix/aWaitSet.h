// aWaitSet - one thread's wait on a wake and on a descriptor that other threads may mute
#pragma once

#include <cstdint>

#include "aError.h"
#include "aWake.h"

// A level-triggered readiness set over a wake and at most one watched descriptor. The
// waiting thread names the descriptor before each wait (it may change, as a reconnecting
// socket's does); any thread may mute it, so that bytes it is about to read itself do not
// wake the waiter, and unmute it, which wakes the waiter at once if bytes are there.
typedef struct aWaitSet* aWaitSetRef;

// A new set over wake (which stays the caller's); null when the system has none to spare.
aWaitSetRef aWaitSet_Create(aWakeRef wake);
// Frees it and nulls the caller's pointer; nothing for null.
void aWaitSet_Destroy(aWaitSetRef* set);

// Every descriptor named here is the stream's as it is now (or -1 while it has none). A
// different number than before means the stream closed the old one, whose file left the set
// by itself: the set forgets that number without touching it, as another thread may already
// hold it for a file of its own.

// Watches fd from now on (fd < 0: none), keeping the set's muting.
void aWaitSet_Watch(aWaitSetRef set, int fd);
// Mutes the watched descriptor (it leaves the set, so not even a hang-up wakes the waiter)
// until unmuted, which watches fd from then on: the descriptor may have changed meanwhile.
// current may be aWAITSET_WATCHED for a caller that may not look at the stream: the set's
// own number is then taken as still the stream's.
constexpr int aWAITSET_WATCHED = -3;
void aWaitSet_Mute(aWaitSetRef set, int current);
void aWaitSet_Unmute(aWaitSetRef set, int fd);
// Lets go of the watched descriptor if it is still the number given: the stream's before
// the stream may close it, or one this caller added and then saw closed under it (which
// may name another thread's file by now). The set then watches none until told again.
void aWaitSet_Release(aWaitSetRef set, int current);

// Waits until the watched descriptor polls readable or hung up while unmuted (aErrNone),
// the wake is raised (aErrCancel, left raised; looked at first) or timeoutMs pass
// (aErrTimeout; aWAKE_FOREVER for none). aErrIO when the set fails.
aErr aWaitSet_Wait(aWaitSetRef set, uint32_t timeoutMs);
