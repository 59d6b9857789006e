// aLinkTurn - turns at a served link's module: its link server's worker and the process's
// own callers
#pragma once

#include <cstdint>

#include "aError.h"
#include "aLinkManagerInternal.h"

// A module answers requests without saying whose they were, and a link's received packets
// sit in one queue. A link served to other processes is still used directly by its own
// process (no ZeroMQ, no server thread between), so the two sides take turns:
//
// - Until the server marks the link served (aLinkTurn_Serve), every call passes at once.
// - The server's worker takes the turn for one exchange, on its own thread: it waits while
//   a local call uses the link or a local request is still owed its reply. While it holds
//   the turn, its own calls on the link pass and every local call waits.
// - A local request that begins a new exchange drains the received packets first, as the
//   worker does before each of its own: a late reply to either side passes for nobody's.
// - A local request that expects a reply keeps the turn on the local side until a local
//   wait takes a packet that ends it (anything but the inner packet of a reply run), or
//   for kLinkTurnLeaseMs after it was sent, or until a local wait ends empty-handed,
//   whichever comes first; so does a local
//   set-bytes run until its last chunk is sent.
// - A worker waiting for the turn holds back every local call that does not finish an
//   owed exchange (so a busy process cannot starve other processes), and a local wait
//   that is owed nothing steps aside for it and then waits again. A local request that
//   begins an exchange ends any such stepping aside at once: its wait is owed a reply.
// - After a turn of the worker's, a local call that waits begins before the worker's
//   next turn (so clients queued at the server cannot starve the process either).
//
// Nobody else touches the turn fields of the record.

constexpr uint32_t kLinkTurnLeaseMs = 2000;

// Marks the link served or not; waiters of either side look again.
void aLinkTurn_Serve(aLinkRecord* link, bool on);

// The worker's turn: aErrNone once the calling thread holds it, aErrTimeout after waitMs.
aErr aLinkTurn_BeginServer(aLinkRecord* link, uint32_t waitMs);
void aLinkTurn_EndServer(aLinkRecord* link);

// A local call that reads or writes the link, for its length: it begins once the worker
// does not hold the turn and, unless the side is owed a reply or amid a run, does not
// wait for it either. ok() is false when timeoutMs passed first. On the worker's thread during its
// turn it passes at once and counts for nothing.
class aLinkLocalCall {
  public:
    aLinkLocalCall(aLinkRecord* link, uint32_t timeoutMs);
    ~aLinkLocalCall();
    aLinkLocalCall(const aLinkLocalCall&) = delete;
    aLinkLocalCall& operator=(const aLinkLocalCall&) = delete;

    bool ok() const { return entered; }
    // Whether a wait in this call steps aside for a waiting worker (aLinkRecord_Await's
    // yieldable).
    bool yields() const { return counted; }
    // Whether the call was asked to step aside since it began.
    bool steppedAside() const { return counted && link->yields != yieldsAtStart; }
    // Before a put: a packet that expects a reply keeps the turn; one that begins a new
    // exchange first drains what was received since the last (gaveUp when the put fails).
    void requesting(const aPacket* packet);
    // After a wait took a packet: the reply the side was owed, unless a run goes on.
    void answered(const aPacket* packet);
    // After a wait ended without a packet: whatever the side was owed comes too late for
    // it, and the worker need not wait out the lease.
    void gaveUp();

  private:
    aLinkRecord* link;
    bool entered = false;
    bool counted = false;
    uint64_t yieldsAtStart = 0;
};
