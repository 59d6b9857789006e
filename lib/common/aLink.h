// aLink - packet links to modules over any byte stream, in a table of open links
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"
#include "aProtocol.h"
#include "aStream.h"
#include "aPacketFifo.h"

// A link is named by a small id; 0 names none. Ids are never reused.
typedef uint32_t aLinkRef;

// Link status, the value of aLink_GetStatus. Only LINK_RUNNING counts as connected.
enum : int {
    LINK_STOPPED = 0,      // has a stream, threads not running
    LINK_STARTING = 1,     // threads starting
    LINK_RUNNING = 2,      // threads running and the stream in step with the module
    LINK_STOPPING = 3,     // stop in progress
    LINK_SYNCING = 4,      // handshake with the module in progress
    LINK_NO_STREAM = 5,    // no stream; also the answer for an unknown id
    LINK_IO_ERROR = 6,     // the last stream read failed
    LINK_PACKET_ERROR = 8, // a received packet could not be queued
};

// Trace switches of the device library; nothing in the tool sets them.
extern bool aCorvaneDebuggingEnable;
extern int aCorvaneDebuggingLevel;

// Table types of links.
enum : int {
    aLINK_TYPE_STREAM = 0, // over a caller's stream
    aLINK_TYPE_USB = 1,
    aLINK_TYPE_TCPIP = 2,
    aLINK_TYPE_SERIAL = 3,
    aLINK_TYPE_CLIENT = 4, // to a link server
};

// Links are created, shared and destroyed through aLinkShare, which sits above this
// table and the link server; what follows works on a link by its id.

// The table of open links, for aLinkShare. Open adds a link over an open stream with its
// type and identifiers, starts it and, with sync, synchronises it: its id, or 0 with no
// entry left behind (the stream destroyed unless callersStream). Close stops and frees a
// link (aErrParam for an unknown id; else the result of destroying its output FIFO).
// Find answers the newest link of the type with ident0 and, when given, ident1 and
// ident2, or 0.
aLinkRef aLink_Open(int type, uint32_t ident0, uint32_t ident1, uint32_t ident2, aStreamRef stream,
                    bool sync, bool callersStream);
aErr aLink_Close(aLinkRef id);
aLinkRef aLink_Find(int type, uint32_t ident0, const uint32_t* ident1, const uint32_t* ident2);

// The table type (1 USB, 2 TCP/IP, 3 serial, 4 client, 0 a caller's stream) and first
// identifier (serial number; server address for a client) of a link. aErrParam.
aErr aLink_GetIdentity(aLinkRef id, int* type, uint32_t* ident0);

// Stops the link, makes a new stream the same way (USB and TCP/IP links only) and starts
// again; the packet log and user filter go. aErrParam for an unknown id or a link whose
// stream cannot be remade (it stays stopped), else the start's result.
aErr aLink_Reset(aLinkRef id);

// aErrIndexRange when the threads do not come up within 2 s, aErrResource when they
// cannot start; else the result of queueing the force route on.
aErr aLink_Start(aLinkRef id);
// Queues the force route off, which the writer sends before it ends, and joins both
// threads. aErrNone for a stopped link; aErrUnknown when a join fails.
aErr aLink_Stop(aLinkRef id);
// Brings the stream back in step with the module: aErrNone once in step within 2 s,
// else aErrNotReady. Stale requests and surplus replies are dropped either way.
aErr aLink_Sync(aLinkRef id);
// Queues the force-route packet. aErrNotFound for an unknown id, aErrMemory.
aErr aLink_ForceRoute(aLinkRef id, bool on);

// Status of the link; LINK_NO_STREAM for an unknown id.
int aLink_GetStatus(aLinkRef id);
// Queues a copy for the writer whatever the status. aErrParam, aErrResource; aErrBusy
// when the link is served and its server's exchange did not end within 5 s.
// On a served link (aLink_Serve) the calls that put, take, await or drain packets take
// turns with the server's worker: see aLinkTurn.h.
aErr aLink_PutPacket(aLinkRef id, const aPacket* packet);

// Received packets; each answered packet belongs to the caller (aPacket_Destroy), null
// when there is none or the id is unknown.
aPacket* aLink_GetPacket(aLinkRef id);
aPacket* aLink_AwaitPacket(aLinkRef id, uint32_t timeoutMs);
aPacket* aLink_GetFirst(aLinkRef id, aPacketFilterProc filter, void* ref);
// Waits only while the link is LINK_RUNNING: any other status answers null at once.
aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFilterProc filter, void* ref, uint32_t timeoutMs);
// Removes every received packet the filter accepts; answers how many (0 for unknown id).
size_t aLink_DrainPackets(aLinkRef id, aPacketFilterProc filter, void* ref);

// A filter offered every received packet before it is queued; a packet it accepts is
// consumed. Null removes it. The filter runs on the link's reader thread and nowhere
// else: while one is installed, callers waiting for packets leave all reading to that
// thread. It runs under a lock that installing also takes, so it is never removed
// mid-call. A filter may take locks of its own that callers waiting on the link hold
// (such a caller is then held up to its time-out, as nothing is read meanwhile); it must
// not stop, reset or destroy its own link, which waits for the reader thread. aErrParam.
aErr aLink_InstallUserPacketFilter(aLinkRef id, aPacketFilterProc filter, void* ref);

// For a link server on this link: tap sees every received packet before anything else,
// on whichever thread reads the stream (callers keep reading, unlike with a user filter),
// and consumes those it answers true for unless a user filter is installed; from now on
// the server's worker and this process's callers take turns at the module. Null ends both.
// aErrParam.
aErr aLink_Serve(aLinkRef id, aPacketFilterProc tap, void* ref);
// The server's worker's turn for one exchange, on the calling thread: aErrNone once it
// holds it (its own calls on the link then pass), aErrTimeout after waitMs, aErrParam.
aErr aLink_BeginServerTurn(aLinkRef id, uint32_t waitMs);
void aLink_EndServerTurn(aLinkRef id);

// Pooled: the writer sends whatever is queued in one stream write of up to 4096 bytes.
aErr aLink_EnablePooledPackets(aLinkRef id, bool on);

// Packet log of the link. SetLogSize: aErrParam above aPACKETLOG_MAX_SIZE, aErrBusy once
// the log exists; a negative size counts as 0. Enable makes the log (65536 bytes unless
// set), aErrResource when it cannot. Disable, Read and Write answer aErrNotReady without
// a log. Read takes the oldest record (see aPacketLog_Get for length and errors).
aErr aLink_PacketDebug_SetLogSize(aLinkRef id, int64_t bytes);
aErr aLink_PacketDebug_Enable(aLinkRef id);
aErr aLink_PacketDebug_Disable(aLinkRef id);
aErr aLink_PacketDebug_Read(aLinkRef id, uint8_t* direction, size_t* length, uint8_t* buffer);
aErr aLink_PacketDebug_Write(aLinkRef id, uint8_t direction, size_t length, const uint8_t* bytes);
