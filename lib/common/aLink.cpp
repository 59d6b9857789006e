// aLink - packet links to modules over any byte stream, shared through a link table
#include "aLink.h"

#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "aLinkManagerInternal.h"
#include "aServer.h"
#include "aStreamSerial.h"
#include "aStreamClient.h"
#include "aStreamUSB.h"
#include "aStreamSocket.h"
#include "aTime.h"

bool aCorvaneDebuggingEnable = false;
int aCorvaneDebuggingLevel = 0;

namespace {

using LinkPtr = std::shared_ptr<aLinkRecord>;

// Table types.
enum : int {
    kTypeStream = 0,
    kTypeUSB = 1,
    kTypeTCPIP = 2,
    kTypeSerial = 3,
    kTypeClient = 4,
};

constexpr uint32_t kNoIdent = 0xFFFFFFFF; // ident0 of a caller's-stream link
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetPauseMs = 100;

struct Entry {
    aLinkRef id = 0;
    aLinkRef linkedId = 0;  // destroyed together with this one
    void* server = nullptr; // the aServer serving this link to clients, owned
    uint32_t ident0 = 0, ident1 = 0, ident2 = 0;
    int type = kTypeStream;
    int16_t useCount = 0;
    LinkPtr link;
    Entry* next = nullptr;
};

// The table: newest first, ids from 1 up and never reused. Guards the list, the ids
// and the use counts, never held while a link's own locks are.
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

// Creating links one at a time keeps two callers from opening the same module twice.
std::mutex gCreateLock;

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
    aLinkRef linked = e->linkedId;
    aServerRef server = static_cast<aServerRef>(e->server);
    delete e;
    if (!link) {
        if (server) aServer_Destroy(&server);
        if (linked) aLink_Destroy(&linked);
        return aErrUnknown;
    }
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
    if (server) aServer_Destroy(&server);
    if (linked) aLink_Destroy(&linked);
    aMutex_Lock(link->logLock);
    link->hasLog = false;
    aPacketLog_Destroy(&link->log);
    aMutex_Unlock(link->logLock);
    return result;
}

// Adds an entry for an open stream, starts it and, when asked, synchronises it. On
// failure nothing is left in the table; the stream is destroyed unless it is the
// caller's.
aLinkRef adopt(int type, uint32_t i0, uint32_t i1, uint32_t i2, aStreamRef stream, bool sync,
               bool callersStream) {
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
        e->useCount = 1;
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

using Opener = std::function<aErr(aStreamRef*)>;

// Shares the module's link when the table has one, else opens a stream and adopts it.
aLinkRef createShared(int type, uint32_t i0, const uint32_t* i1, const uint32_t* i2,
                      bool refuseServed, bool sync, const Opener& open) {
    std::lock_guard<std::mutex> creating(gCreateLock);
    {
        TableLock lock;
        Entry* e = findByIdents(type, i0, i1, i2);
        if (e) {
            // A served module is reached through a client link only.
            if (refuseServed && e->server) return 0;
            e->useCount++;
            return e->id;
        }
    }
    aStreamRef stream = nullptr;
    if (open(&stream) != aErrNone || !stream) return 0;
    return adopt(type, i0, i1 ? *i1 : 0, i2 ? *i2 : 0, stream, sync, false);
}

// A new stream for a link being reset; serial and caller's streams cannot be remade.
aErr reopen(int type, uint32_t i0, uint32_t i1, uint32_t i2, aStreamRef* stream) {
    switch (type) {
    case kTypeUSB:
        return aStream_CreateUSB(i0, stream);
    case kTypeTCPIP:
        return aStream_CreateSocket(i1, uint16_t(i2), stream);
    case kTypeClient:
        return aStream_CreateClient(i0, uint16_t(i1), stream);
    default:
        return aErrParam;
    }
}

} // namespace

aLinkRef aLink_CreateUSB(uint32_t serialNumber) {
    return createShared(kTypeUSB, serialNumber, nullptr, nullptr, true, true,
                        [&](aStreamRef* s) { return aStream_CreateUSB(serialNumber, s); });
}

aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
    const uint32_t wide = port;
    return createShared(kTypeTCPIP, serialNumber, &address, &wide, true, false,
                        [&](aStreamRef* s) { return aStream_CreateSocket(address, port, s); });
}

aLinkRef aLink_CreateSerial(uint32_t serialNumber, const char* portPath, uint32_t baud) {
    return createShared(
        kTypeSerial, serialNumber, nullptr, nullptr, false, false, [&](aStreamRef* s) {
            int index = aStreamSerial_BaudIndex(baud);
            if (index < 0 || !portPath) return aErrParam;
            return aStream_CreateSerial_Packetized(portPath, uint32_t(index), false, 0, 0, s);
        });
}

aLinkRef aLink_Create(aStreamRef stream) {
    if (!stream) return 0;
    std::lock_guard<std::mutex> creating(gCreateLock);
    return adopt(kTypeStream, kNoIdent, 0, 0, stream, false, true);
}

namespace {

uint32_t gClientSequence = 0; // guarded by gCreateLock

constexpr int kServerQueryAttempts = 5;
constexpr uint32_t kServerQueryPauseMs = 10;
constexpr uint32_t kServerQueryWaitMs = 1000;
// System entity: get of the model option, index 0.
const uint8_t kModelQuery[3] = {3, 0x48, 0x20};

aErr sendThrough(aLinkRef id, uint8_t address, uint8_t length, const uint8_t* data) {
    aPacket* p = aPacket_CreateWithData(address, length, data);
    if (!p) return aErrMemory;
    aErr err = aLink_PutPacket(id, p);
    aPacket_Destroy(&p);
    return err;
}

// Asks the module behind a new server, through the server, for its address and model,
// which the server advertises.
aErr queryThroughServer(aLinkRef client, aServerRef server) {
    const uint8_t none = 0;
    aErr err = sendThrough(client, aLINK_MAGIC_ADDRESS, 0, &none);
    aPacket* p = err == aErrNone ? aLink_AwaitPacket(client, kServerQueryWaitMs) : nullptr;
    uint8_t address = 0;
    if (!p)
        err = err == aErrNone ? aErrTimeout : err;
    else if (p->dataSize != 0 || p->address == 0)
        err = aErrIO;
    else
        address = p->address;
    aPacket_Destroy(&p);
    aServer_SetModuleAddress(server, address);
    if (err == aErrNone) err = sendThrough(client, address, sizeof kModelQuery, kModelQuery);
    if (err == aErrNone) {
        p = aLink_AwaitPacket(client, kServerQueryWaitMs);
        if (!p)
            err = aErrTimeout;
        else if (p->address != address || p->dataSize != 4 || p->data[0] != kModelQuery[0])
            err = aErrIO;
        else
            aServer_SetModel(server, p->data[3]);
        aPacket_Destroy(&p);
    }
    if (err != aErrNone) aServer_FlushFIFO(server);
    return err;
}

} // namespace

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef ref) {
    if (ref) {
        TableLock lock;
        Entry* e = findById(ref);
        if (!e) return 0;
        e->useCount++;
        return ref;
    }
    std::lock_guard<std::mutex> creating(gCreateLock);
    aStreamRef stream = nullptr;
    if (aStream_CreateClient(address, port, &stream) != aErrNone) return 0;
    return adopt(kTypeClient, address, port, gClientSequence++, stream, false, false);
}

aLinkRef aLink_CreateServer(aLinkRef deviceId, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly) {
    if (!port || !interfaceAddress) return 0;
    aServerRef server = nullptr;
    {
        TableLock lock;
        Entry* e = findById(deviceId);
        if (!e || !e->link) return 0;
        server = static_cast<aServerRef>(e->server);
    }
    if (!server) {
        server = aServer_Create(deviceId, *interfaceAddress, localOnly);
        if (!server) return 0;
        aErr err = aServer_Start(server);
        bool kept = false;
        {
            TableLock lock;
            Entry* e = findById(deviceId);
            if (e && !e->server) {
                e->server = server;
                kept = true;
            }
        }
        if (!kept) aServer_Destroy(&server);
        // A server that did not start stays with the device link and goes with it.
        if (!kept || err != aErrNone) return 0;
    }
    uint32_t address = 0;
    aServer_GetPort(server, port);
    aServer_GetInterface(server, &address);
    aLinkRef client = aLink_CreateClient(address, *port, 0);
    if (!client) return 0;
    {
        TableLock lock;
        Entry* e = findById(client);
        if (e) e->linkedId = deviceId;
    }
    aErr err = aErrTimeout;
    for (int attempt = 0; attempt < kServerQueryAttempts && err != aErrNone; attempt++) {
        if (attempt) aTime_MSSleep(kServerQueryPauseMs);
        err = queryThroughServer(client, server);
    }
    if (err != aErrNone) {
        aLink_Destroy(&client);
        return 0;
    }
    *interfaceAddress = address;
    return client;
}

aErr aLink_GetIdentity(aLinkRef id, int* type, uint32_t* ident0) {
    if (!type || !ident0) return aErrParam;
    TableLock lock;
    Entry* e = findById(id);
    if (!e) return aErrParam;
    *type = e->type;
    *ident0 = e->ident0;
    return aErrNone;
}

aErr aLink_Destroy(aLinkRef* id) {
    if (!id) return aErrParam;
    aLinkRef ref = *id;
    *id = 0;
    Entry* e = nullptr;
    {
        TableLock lock;
        e = findById(ref);
        if (!e) return aErrParam;
        if (--e->useCount > 0) return aErrNone;
        unlinkEntry(e);
    }
    return tearDown(e, false);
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

int aLink_GetUseCount(aLinkRef id) {
    TableLock lock;
    Entry* e = findById(id);
    return e ? e->useCount : 0;
}

aErr aLink_PutPacket(aLinkRef id, const aPacket* packet) {
    LinkPtr link = linkOf(id);
    if (!link || !packet) return aErrParam;
    // The reader lets one address answer through for each address query.
    bool query = packet->address == aLINK_MAGIC_ADDRESS && packet->dataSize == 0;
    if (query) link->addressQueries++;
    aErr err =
        aLinkRecord_WriteNow(link.get(), packet) ? aErrNone : aPacketFifo_Put(link->output, packet);
    if (query && err != aErrNone) link->addressQueries--;
    return err;
}

aPacket* aLink_GetPacket(aLinkRef id) {
    LinkPtr link = linkOf(id);
    return link ? aPacketFifo_Get(link->input) : nullptr;
}

namespace {

bool anyPacket(const aPacket*, void*) {
    return true;
}

} // namespace

aPacket* aLink_AwaitPacket(aLinkRef id, uint32_t timeoutMs) {
    LinkPtr link = linkOf(id);
    // Unlike AwaitFirst it waits out its time whatever the link's state.
    return link ? aLinkRecord_Await(link.get(), anyPacket, nullptr, timeoutMs, false) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef id, aPacketFilterProc filter, void* ref) {
    LinkPtr link = linkOf(id);
    return link && filter ? aPacketFifo_GetFirst(link->input, filter, ref) : nullptr;
}

aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFilterProc filter, void* ref, uint32_t timeoutMs) {
    LinkPtr link = linkOf(id);
    if (!link || !filter) return nullptr;
    if (link->status != LINK_RUNNING) return nullptr;
    // The caller reads the stream itself while it waits, when it may and nobody else
    // does: its reply then reaches it without a hand-over from the reader thread. The link
    // wakes its waiters when it leaves the connected states, so the wait ends on the
    // packet or on that change.
    return aLinkRecord_Await(link.get(), filter, ref, timeoutMs, true);
}

size_t aLink_DrainPackets(aLinkRef id, aPacketFilterProc filter, void* ref) {
    LinkPtr link = linkOf(id);
    return link && filter ? aPacketFifo_DrainPackets(link->input, filter, ref) : 0;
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
