// aLink - packet links to modules over any byte stream, shared through a link table
#include "aLink.h"
#include "aMisuse.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "aLinkManagerInternal.h"
#include "aLinkTurn.h"
#include "aStreamSerial.h"
#include "aStreamClient.h"
#include "aStreamUSB.h"
#include "aStreamSocket.h"
#include "aTime.h"

bool aCorvaneDebuggingEnable = false;
int aCorvaneDebuggingLevel = 0;

namespace {

using LinkPtr = std::shared_ptr<aLinkRecord>;

constexpr int kResetAttempts = 20;
constexpr uint32_t kResetPauseMs = 100;
// The longest a local call waits for the link server's exchange to end: one reply run.
constexpr uint32_t kTurnWaitMs = 5000;

struct Entry {
    aLinkRef id = 0;
    uint32_t ident0 = 0, ident1 = 0, ident2 = 0;
    int type = aLINK_TYPE_STREAM;
    LinkPtr link;
    Entry* next = nullptr;
};

// The table: newest first, ids from 1 up and never reused. Guards the list and the ids,
// never held while a link's own locks are. Who uses a link, and the servers on links,
// are the sharing module's (aLinkShare).
struct Table {
    // Shared by the lookups every call makes; exclusive for changes.
    std::shared_mutex lock;
    Entry* head = nullptr;
    aLinkRef nextId = 1;
};

Table& table() {
    static Table t;
    return t;
}

class TableLock {
  public:
    TableLock() : lock(table().lock) {}

  private:
    std::lock_guard<std::shared_mutex> lock;
};

Entry* findById(aLinkRef id) {
    for (Entry* e = table().head; e; e = e->next)
        if (e->id == id) return e;
    return nullptr;
}

Entry* findByIdents(int type, uint32_t i0, const uint32_t* i1, const uint32_t* i2) {
    for (Entry* e = table().head; e; e = e->next)
        if (e->type == type && e->ident0 == i0 && (!i1 || e->ident1 == *i1) &&
            (!i2 || e->ident2 == *i2))
            return e;
    return nullptr;
}

void unlinkEntry(Entry* gone) {
    for (Entry** e = &table().head; *e; e = &(*e)->next)
        if (*e == gone) {
            *e = gone->next;
            return;
        }
}

LinkPtr linkOf(aLinkRef id) {
    std::shared_lock<std::shared_mutex> lookup(table().lock);
    Entry* e = findById(id);
    if (!e || !e->link || e->link->check != aLINK_CHECK) return nullptr;
    return e->link;
}

// Stops a link that left the table and frees what it owns. Answers the result of
// destroying the output FIFO.
aErr tearDown(Entry* e, bool keepStream) {
    LinkPtr link = e->link;
    delete e;
    if (!link) return aErrUnknown;
    aMutex_Lock(link->userFilterLock);
    link->userFilter = nullptr;
    aMutex_Unlock(link->userFilterLock);
    aErr result = aErrNone;
    {
        // A start or reset that raced us finds the marker cleared once it has the lock,
        // so no thread is started on a stream released here.
        std::lock_guard<std::mutex> control(link->control);
        aLinkRecord_Stop(link.get());
        link->check = 0;
        aPacketFifoId out = link->output.exchange(0);
        result = out ? aPacketFifo_Destroy(&out) : aErrNone;
        aLinkRecord_Release(link.get(), keepStream);
    }
    aMutex_Lock(link->logLock);
    link->hasLog = false;
    aPacketLog_Destroy(&link->log);
    aMutex_Unlock(link->logLock);
    return result;
}

} // namespace

aLinkRef aLink_Open(int type, uint32_t i0, uint32_t i1, uint32_t i2, aStreamRef stream, bool sync,
                    bool callersStream) {
    if (!stream) return 0;
    Entry* e = new (std::nothrow) Entry;
    LinkPtr link = e ? std::make_shared<aLinkRecord>() : nullptr;
    if (!e || !link) {
        delete e;
        if (!callersStream) aStream_Destroy(&stream);
        return 0;
    }
    {
        TableLock lock;
        e->id = table().nextId++;
        e->type = type;
        e->ident0 = i0;
        e->ident1 = i1;
        e->ident2 = i2;
        e->link = link;
        e->next = table().head;
        table().head = e;
    }
    aLinkRef id = e->id;
    aErr err = aLinkRecord_Init(link.get(), id, stream);
    if (err == aErrNone) {
        std::lock_guard<std::mutex> control(link->control);
        err = aLinkRecord_Start(link.get());
    }
    if (err == aErrNone && sync) err = aLink_Sync(id);
    if (err == aErrNone) return id;
    {
        TableLock lock;
        unlinkEntry(e);
    }
    tearDown(e, callersStream);
    return 0;
}

aErr aLink_Close(aLinkRef id) {
    Entry* e = nullptr;
    {
        TableLock lock;
        e = findById(id);
        if (!e) return aErrParam;
        unlinkEntry(e);
    }
    return tearDown(e, false);
}

aLinkRef aLink_Find(int type, uint32_t ident0, const uint32_t* ident1, const uint32_t* ident2) {
    std::shared_lock<std::shared_mutex> lookup(table().lock);
    Entry* e = findByIdents(type, ident0, ident1, ident2);
    return e ? e->id : 0;
}

namespace {

// A new stream for a link being reset; serial and caller's streams cannot be remade.
aErr reopen(int type, uint32_t i0, uint32_t i1, uint32_t i2, aStreamRef* stream) {
    switch (type) {
    case aLINK_TYPE_USB:
        return aStream_CreateUSB(i0, stream);
    case aLINK_TYPE_TCPIP:
        return aStream_CreateSocket(i1, uint16_t(i2), stream);
    case aLINK_TYPE_CLIENT:
        return aStream_CreateClient(i0, uint16_t(i1), stream);
    default:
        return aErrParam;
    }
}

} // namespace

aErr aLink_GetIdentity(aLinkRef id, int* type, uint32_t* ident0) {
    if (aMISUSE(!type || !ident0)) return aErrParam;
    TableLock lock;
    Entry* e = findById(id);
    if (!e) return aErrParam;
    *type = e->type;
    *ident0 = e->ident0;
    return aErrNone;
}

aErr aLink_Reset(aLinkRef id) {
    int type = 0;
    uint32_t i0 = 0, i1 = 0, i2 = 0;
    LinkPtr link;
    {
        TableLock lock;
        Entry* e = findById(id);
        if (!e || !e->link || e->link->check != aLINK_CHECK) return aErrParam;
        link = e->link;
        type = e->type;
        i0 = e->ident0;
        i1 = e->ident1;
        i2 = e->ident2;
    }
    std::lock_guard<std::mutex> control(link->control);
    if (link->check != aLINK_CHECK) return aErrParam; // destroyed meanwhile
    aLinkRecord_Stop(link.get());
    aLinkRecord_Release(link.get(), false);
    link->status = LINK_STOPPED;
    aStreamRef stream = nullptr;
    aErr err = aErrParam;
    for (int attempt = 0; attempt < kResetAttempts; attempt++) {
        err = reopen(type, i0, i1, i2, &stream);
        // A stream that cannot be remade will not become remakeable by waiting.
        if (err == aErrNone || err == aErrParam) break;
        aTime_MSSleep(kResetPauseMs);
    }
    if (err != aErrNone) return err;
    err = aLinkRecord_Init(link.get(), id, stream);
    if (err != aErrNone) return err;
    return aLinkRecord_Start(link.get());
}

aErr aLink_Start(aLinkRef id) {
    LinkPtr link = linkOf(id);
    if (!link) return aErrParam;
    std::lock_guard<std::mutex> control(link->control);
    if (link->check != aLINK_CHECK) return aErrParam; // destroyed meanwhile
    return aLinkRecord_Start(link.get());
}

aErr aLink_Stop(aLinkRef id) {
    LinkPtr link = linkOf(id);
    if (!link) return aErrParam;
    std::lock_guard<std::mutex> control(link->control);
    if (link->check != aLINK_CHECK) return aErrParam;
    return aLinkRecord_Stop(link.get());
}

aErr aLink_Sync(aLinkRef id) {
    LinkPtr link = linkOf(id);
    if (!link) return aErrParam;
    return aLinkRecord_Sync(link.get());
}

aErr aLink_ForceRoute(aLinkRef id, bool on) {
    LinkPtr link;
    {
        TableLock lock;
        Entry* e = findById(id);
        if (!e) return aErrNotFound;
        link = e->link;
    }
    if (!link || link->check != aLINK_CHECK) return aErrParam;
    return aLinkRecord_ForceRoute(link.get(), on);
}

int aLink_GetStatus(aLinkRef id) {
    LinkPtr link = linkOf(id);
    return link ? link->status.load() : LINK_NO_STREAM;
}

aErr aLink_PutPacket(aLinkRef id, const aPacket* packet) {
    if (aMISUSE(!packet)) return aErrParam;
    LinkPtr link = linkOf(id);
    if (!link) return aErrParam;
    aLinkLocalCall call(link.get(), kTurnWaitMs);
    if (!call.ok()) return aErrBusy;
    // The reader lets one address answer through for each address query.
    bool query = packet->address == aLINK_MAGIC_ADDRESS && packet->dataSize == 0;
    if (query) link->addressQueries++;
    call.requesting(packet);
    aErr err =
        aLinkRecord_WriteNow(link.get(), packet) ? aErrNone : aPacketFifo_Put(link->output, packet);
    if (query && err != aErrNone) link->addressQueries--;
    if (err != aErrNone) call.gaveUp();
    return err;
}

aPacket* aLink_GetPacket(aLinkRef id) {
    LinkPtr link = linkOf(id);
    if (!link) return nullptr;
    aLinkLocalCall call(link.get(), kTurnWaitMs);
    aPacket* p = call.ok() ? aPacketFifo_Get(link->input) : nullptr;
    if (p) call.answered(p);
    return p;
}

namespace {

bool anyPacket(const aPacket*, void*) {
    return true;
}

// Waits in local calls: one that steps aside for the server's worker waits for its
// exchange to end and then goes on waiting, within the caller's time.
aPacket* awaitTurns(aLinkRecord* link, aPacketFilterProc filter, void* ref, uint32_t timeoutMs,
                    bool whileConnected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        uint32_t ms = left.count() > 0 ? uint32_t(left.count()) : 0;
        aLinkLocalCall call(link, ms);
        if (!call.ok()) return nullptr;
        aPacket* p = aLinkRecord_Await(link, filter, ref, ms, whileConnected, call.yields());
        if (p) {
            call.answered(p);
            return p;
        }
        if (!call.steppedAside() || ms == 0) {
            call.gaveUp();
            return nullptr;
        }
    }
}

} // namespace

aPacket* aLink_AwaitPacket(aLinkRef id, uint32_t timeoutMs) {
    LinkPtr link = linkOf(id);
    // Unlike AwaitFirst it waits out its time whatever the link's state.
    return link ? awaitTurns(link.get(), anyPacket, nullptr, timeoutMs, false) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef id, aPacketFilterProc filter, void* ref) {
    LinkPtr link = linkOf(id);
    if (!link || !filter) return nullptr;
    aLinkLocalCall call(link.get(), kTurnWaitMs);
    aPacket* p = call.ok() ? aPacketFifo_GetFirst(link->input, filter, ref) : nullptr;
    if (p) call.answered(p);
    return p;
}

aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFilterProc filter, void* ref, uint32_t timeoutMs) {
    LinkPtr link = linkOf(id);
    if (!link || !filter) return nullptr;
    if (link->status != LINK_RUNNING) return nullptr;
    // The caller reads the stream itself while it waits, when it may and nobody else
    // does: its reply then reaches it without a hand-over from the reader thread. The link
    // wakes its waiters when it leaves the connected states, so the wait ends on the
    // packet or on that change.
    return awaitTurns(link.get(), filter, ref, timeoutMs, true);
}

size_t aLink_DrainPackets(aLinkRef id, aPacketFilterProc filter, void* ref) {
    LinkPtr link = linkOf(id);
    if (!link || !filter) return 0;
    aLinkLocalCall call(link.get(), kTurnWaitMs);
    return call.ok() ? aPacketFifo_DrainPackets(link->input, filter, ref) : 0;
}

aErr aLink_Serve(aLinkRef id, aPacketFilterProc tap, void* ref) {
    LinkPtr link = linkOf(id);
    if (!link) return aErrParam;
    // Served before the tap: the worker's first exchange already takes turns.
    if (tap) aLinkTurn_Serve(link.get(), true);
    aLinkRecord_SetTap(link.get(), tap, ref);
    if (!tap) aLinkTurn_Serve(link.get(), false);
    return aErrNone;
}

aErr aLink_BeginServerTurn(aLinkRef id, uint32_t waitMs) {
    LinkPtr link = linkOf(id);
    return link ? aLinkTurn_BeginServer(link.get(), waitMs) : aErrParam;
}

void aLink_EndServerTurn(aLinkRef id) {
    LinkPtr link = linkOf(id);
    if (link) aLinkTurn_EndServer(link.get());
}

aErr aLink_InstallUserPacketFilter(aLinkRef id, aPacketFilterProc filter, void* ref) {
    LinkPtr link = linkOf(id);
    if (!link) return aErrParam;
    aLinkRecord_SetUserFilter(link.get(), filter, ref);
    return aErrNone;
}

aErr aLink_EnablePooledPackets(aLinkRef id, bool on) {
    LinkPtr link = linkOf(id);
    if (!link) return aErrParam;
    link->pooled = on;
    return aErrNone;
}

// ---- Packet log ---------------------------------------------------------------------------

namespace {

// Runs op on the link's log under its lock; aErrParam for an unknown id.
template <typename Op> aErr withLog(aLinkRef id, Op op) {
    LinkPtr link = linkOf(id);
    if (!link) return aErrParam;
    aMutex_Lock(link->logLock);
    aErr err = op(*link);
    aMutex_Unlock(link->logLock);
    return err;
}

} // namespace

aErr aLink_PacketDebug_SetLogSize(aLinkRef id, int64_t bytes) {
    return withLog(id, [&](aLinkRecord& link) {
        if (bytes > aPACKETLOG_MAX_SIZE) return aErrParam;
        if (link.log) return aErrBusy;
        link.logSize = bytes < 0 ? 0 : size_t(bytes);
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Enable(aLinkRef id) {
    return withLog(id, [&](aLinkRecord& link) {
        if (link.logSize == 0) link.logSize = aPACKETLOG_DEFAULT_SIZE;
        if (!link.log) link.log = aPacketLog_Create(link.logSize);
        if (!link.log) return aErrResource;
        link.hasLog = true;
        link.log->enabled = true;
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Disable(aLinkRef id) {
    return withLog(id, [&](aLinkRecord& link) {
        if (!link.log) return aErrNotReady;
        link.log->enabled = false;
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Read(aLinkRef id, uint8_t* direction, size_t* length, uint8_t* buffer) {
    return withLog(id, [&](aLinkRecord& link) {
        if (!link.log) return aErrNotReady;
        return aPacketLog_Get(link.log, direction, length, buffer);
    });
}

aErr aLink_PacketDebug_Write(aLinkRef id, uint8_t direction, size_t length, const uint8_t* bytes) {
    return withLog(id, [&](aLinkRecord& link) {
        if (!link.log) return aErrNotReady;
        return aPacketLog_Put(link.log, direction, length, bytes);
    });
}
