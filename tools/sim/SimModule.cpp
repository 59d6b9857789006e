// SimModule - one simulated module: what it answers, as packets in and packets out
#include "SimModule.h"

#include <algorithm>
#include <iterator>

#include "FirmwareStamp.h"
#include "aError.h"
#include "aProtocol.h"
#include "aUEI.h"
#include "aVersion.h"

namespace {

// Local names for the protocol's command codes, so the switch in handle and the packet builders
// below read alike; the debug command is the one handle answers by echoing the packet back
// unchanged.
constexpr uint8_t kCmdHeartbeat = cmdHEARTBEAT;
constexpr uint8_t kCmdSystem = cmdSYSTEM;
constexpr uint8_t kCmdI2C = cmdI2C;
constexpr uint8_t kCmdEcho = cmdDEBUG;
constexpr uint8_t kCmdInfo = cmdINFO;
constexpr uint8_t kCmdStore = cmdSTORE;
constexpr uint8_t kCmdUpgrade = cmdUPGRADE;

// Option bytes of the upgrade entity as upgrade and dataUei compare them against d[1]; only the
// data UEI option arrives with aUEI_OPTION_SET ORed in, and the others are matched as bare values.
enum : uint8_t {
    kInit = val_UPGRADE_INIT,
    kData = val_UPGRADE_DATA,
    kLoad = val_UPGRADE_LOAD,
    kPrepare = val_UPGRADE_PREPARE,
    kSum = val_UPGRADE_SUM,
    kWrite = val_UPGRADE_WRITE,
    kReboot = val_UPGRADE_REBOOT,
    kStatus = val_UPGRADE_STATUS,
    kDataUei = val_UPGRADE_DATA_UEI,
};

// Kind picks the wire form of a value: U8 is one byte, U32 is four bytes written with
// aUEI_StoreInt, Bytes travels in sequenced chunks, and Call is a set that runs an action and
// stores nothing. kGet and kSet are bits of OptionInfo::access.
enum class Kind { U8, U32, Bytes, Call };
enum : uint8_t { kGet = 1, kSet = 2 };

// initial is the factory value for settable options and the answer for read-only options that
// getSystem neither computes nor finds in values.
struct OptionInfo {
    uint8_t option;
    Kind kind;
    uint8_t access;
    uint32_t initial;
};

// Every option of the system entity. Values computed from the configuration or the
// module's state (address, version, serial, ...) are filled in by getSystem.
const OptionInfo kSystemOptions[] = {
    {sysMODULE, Kind::U8, kGet, 0},
    {sysROUTER, Kind::U8, kGet | kSet, 0},
    {sysHB_INTERVAL, Kind::U8, kGet | kSet, 0},
    {sysLED, Kind::U8, kGet | kSet, 0},
    {sysBOOT_SLOT, Kind::U8, kGet | kSet, 0},
    {sysVERSION, Kind::U32, kGet, 0},
    {sysMODEL, Kind::U8, kGet, 0},
    {sysSERIAL_NUMBER, Kind::U32, kGet, 0},
    {sysSAVE, Kind::Call, kSet, 0},
    {sysRESET, Kind::Call, kSet, 0},
    {sysINPUT_VOLTAGE, Kind::U32, kGet, 5000000},
    {sysHW_OFFSET, Kind::U8, kGet, 0},
    {sysBASE_ADDRESS, Kind::U8, kGet, 0},
    {sysSW_OFFSET, Kind::U8, kGet | kSet, 0},
    {sysROUTER_ADDRESS_SETTING, Kind::U8, kGet, 0},
    {sysROUTE_TO_ME, Kind::U8, kGet | kSet, 0},
    {sysINPUT_CURRENT, Kind::U32, kGet, 250000},
    {sysUPTIME, Kind::U32, kGet, 0},
    {sysMAX_TEMPERATURE, Kind::U32, kGet, 45000000},
    {sysLOG_EVENTS, Kind::Call, kSet, 0},
    {sysUNREGULATED_VOLTAGE, Kind::U32, kGet, 5000000},
    {sysUNREGULATED_CURRENT, Kind::U32, kGet, 250000},
    {sysTEMPERATURE, Kind::U32, kGet, 35000000},
    {sysMIN_TEMPERATURE, Kind::U32, kGet, 20000000},
    {sysINPUT_POWER_SOURCE, Kind::U8, kGet, 1},
    {sysINPUT_POWER_BEHAVIOR, Kind::U8, kGet | kSet, 0},
    {sysINPUT_POWER_BEHAVIOR_CONFIG, Kind::Bytes, kGet | kSet, 0},
    {sysNAME, Kind::Bytes, kGet | kSet, 0},
    {sysPOWER_LIMIT, Kind::U32, kGet, 15000000},
    {sysPOWER_LIMIT_MAX, Kind::U32, kGet | kSet, 15000000},
    {sysPOWER_LIMIT_STATE, Kind::U32, kGet, 0},
    {sysFACTORY_RESET, Kind::Call, kSet, 0},
    {sysLINK_INTERFACE, Kind::U8, kGet | kSet, 0},
    {sysHARDWARE_VERSION, Kind::U32, kGet, 1},
    {sysERRORS, Kind::U32, kGet, 0},
    {sysLED_MAX_BRIGHTNESS, Kind::U8, kGet | kSet, 255},
    {sysBUILD, Kind::U32, kGet, 0},
    {sysPROTOCOL_FEATURES, Kind::U32, kGet, 0},
};

// A linear search of the table; nullptr for an option the module lacks, which system, setSystem's
// callers and info turn into aErrInvalidOption.
const OptionInfo* findOption(uint8_t option) {
    for (const auto& o : kSystemOptions)
        if (o.option == option) return &o;
    return nullptr;
}

// Entity classes the module has: command, instances, subclass count, group.
struct EntityInfo {
    // count is the number of instances, so the valid indexes are 0 to count - 1; subclasses and
    // group are what the info queries report.
    uint8_t command, count, subclasses, group;
};
// One instance of each entity class. store checks its target entity against this table, and the
// has-UEI and quantity queries in info answer from it.
const EntityInfo kEntities[] = {
    {kCmdSystem, 1, 0, 0}, {kCmdI2C, 1, 0, 1}, {kCmdStore, 1, 0, 2}, {kCmdUpgrade, 1, 0, 3}};

// A linear search by command byte; nullptr for a command that is not in kEntities.
const EntityInfo* findEntity(uint8_t command) {
    for (const auto& e : kEntities)
        if (e.command == command) return &e;
    return nullptr;
}

// A byte-value packet carries command, option, index, up to kChunkBytes value bytes and a trailer
// byte, so it is at most 28 bytes long. kBytesMax is checked after each chunk is appended, so a
// value of exactly 4096 bytes is accepted.
constexpr size_t kBytesMax = 4096;          // longest byte value a module keeps
constexpr size_t kChunkBytes = 24;          // value bytes per packet of a byte value
constexpr size_t kHeartbeatsRemembered = 8; // unanswered heartbeats kept to match late answers
constexpr size_t kI2CMax = 23;              // data bytes of one I2C transaction

} // namespace

// factory holds only settable, non-Call options. Read-only options never enter values, so
// getSystem answers them from the table or computes them. The router, heartbeat interval and name
// from the configuration override the table values, and values, saved and factory all start out
// equal.
SimModule::SimModule(const SimModuleConfig& config) : cfg(config) {
    if (cfg.version == 0) cfg.version = aVersion_Pack(2, 12, 0);
    for (const auto& o : kSystemOptions)
        if (o.access & kSet && o.kind != Kind::Call) factory[o.option].number = o.initial;
    factory[sysROUTER].number = cfg.router;
    factory[sysHB_INTERVAL].number = cfg.heartbeat;
    factory[sysNAME].bytes.assign(cfg.name.begin(), cfg.name.end());
    values = saved = factory;
    // A module configured to start in its loader takes upgrade blocks as firmware from the first
    // packet, and its INIT and LOAD go unanswered.
    loaderRunning = cfg.inLoader;
    // A module behind a router never learns that the host went: it waits for the rest.
    if (cfg.faults.halfRun) run = BytesRun{kCmdUpgrade, kDataUei | aUEI_OPTION_SET, 0, 5, {}, true};
}

// The name is whatever bytes were last set, with no terminator and no check on character set.
std::string SimModule::name() const {
    const auto& b = values.at(sysNAME).bytes;
    return std::string(b.begin(), b.end());
}

// Only a loader started under SimAfterLoad::DeadBeef reports kLoaderSerial. Once startFirmware
// clears loaderRunning, the configured serial returns.
uint32_t SimModule::serial() const {
    return loaderRunning && cfg.afterLoad == SimAfterLoad::DeadBeef ? kLoaderSerial : cfg.serial;
}

// Routing is on while sysROUTE_TO_ME is nonzero; setSystem admits only 0 and 1, and sysRESET
// clears it.
bool SimModule::routing() const {
    return values.at(sysROUTE_TO_ME).number != 0;
}

// A child is refused when it is null (its address counts as 0), when its address is odd, when it
// equals this module's address, or when that address is already taken. For example 0x08 is
// accepted once and 0x09 never is, because i2c uses the odd bit to mark reads.
bool SimModule::attach(SimModule* child) {
    uint8_t a = child ? child->address() : 0;
    if (a == 0 || a & 1 || a == cfg.address || bus.count(a)) return false;
    bus[a] = child;
    return true;
}

// The magic and force-route addresses are always answered by this module. Any other address is
// answered by an attached child, but only while routing is on and the child is not gone; otherwise
// the result is nullptr.
SimModule* SimModule::answererFor(uint8_t address) {
    if (address == cfg.address || address == kMagicAddress || address == kForceRouteAddress)
        return this;
    auto it = bus.find(address);
    return it != bus.end() && routing() && !it->second->gone() ? it->second : nullptr;
}

// The interval is kept in units of 100 ms, so a setting of 10 puts the first heartbeat 1000 ms
// after the link opens. Pending heartbeats from an earlier link are dropped. startMs is set only
// on the first open, so uptime keeps counting across reconnects.
void SimModule::linkOpened(uint64_t nowMs) {
    linkUp = true;
    hbPending.clear();
    nextHbMs = nowMs + values[sysHB_INTERVAL].number * 100u;
    if (startMs == 0) startMs = nowMs;
}

void SimModule::linkClosed() {
    linkUp = false;
}

// UINT64_MAX means nothing is due: either the link is down or heartbeats are switched off with an
// interval of 0.
uint64_t SimModule::nextTickMs() const {
    return linkUp && values.at(sysHB_INTERVAL).number ? nextHbMs : UINT64_MAX;
}

// tick does nothing until nextHbMs is reached. It then sends one heartbeat and schedules the next
// from nowMs, so a late tick yields one heartbeat and never a burst.
SimResult SimModule::tick(uint64_t nowMs) {
    SimResult r;
    uint32_t interval = values[sysHB_INTERVAL].number * 100u;
    if (!linkUp || interval == 0 || nowMs < nextHbMs) return r;
    // Heartbeats alternate between "up" (0) and "down" (1); the host answers v + 2.
    // A host that never answers must not grow the list without end.
    if (hbPending.size() >= kHeartbeatsRemembered) hbPending.pop_front();
    // The value is remembered before it is sent, so heartbeatAnswer can match the host's v + 2
    // against it.
    hbPending.push_back(hbNext);
    reply(r, {kCmdHeartbeat, hbNext});
    hbNext ^= 1;
    hbSent++;
    // Writing 0 to nextHbMs (see setSystem) makes the very next tick fire, and from then on the
    // new interval applies.
    nextHbMs = nowMs + interval;
    return r;
}

// Answers come in the order of their heartbeats, and the host may let one pass: an answer
// is for the oldest pending heartbeat it fits, and those before it went unanswered. Only an
// answer that fits none (a second answer, a wrong value) is wrong.
void SimModule::heartbeatAnswer(const SimPacket& in) {
    // The search starts at the oldest pending value. For pending [0, 1, 0], an answer of 2 fits
    // the first entry: hbLate is counted because newer heartbeats are still waiting, and [1, 0] is
    // left.
    auto fits = std::find_if(hbPending.begin(), hbPending.end(),
                             [&](uint8_t v) { return in.data[1] == v + 2; });
    if (fits == hbPending.end()) {
        hbWrong++;
        return;
    }
    hbAnswered++;
    if (fits + 1 != hbPending.end()) hbLate++;
    hbPending.erase(hbPending.begin(), fits + 1);
}

// Every reply carries this module's own address, including replies to packets sent to the magic or
// force-route address.
void SimModule::reply(SimResult& r, std::vector<uint8_t> data) {
    r.replies.push_back({cfg.address, std::move(data)});
}

// The error form is the request's command and reply option, the index with aUEI_INDEX_ERROR set,
// and one error byte.
void SimModule::errorReply(SimResult& r, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t err) {
    reply(r, {command, option, uint8_t(index | aUEI_INDEX_ERROR), err});
}

// The do-while sends at least one packet, so an empty value still goes out as a single packet
// whose trailer is 0x00. For 50 bytes the chunks are 24, 24 and 2, with trailers 0x80, 0x81 and
// 0x02. Bit 0x80 means more packets follow, and the sequence number wraps at 7 bits.
void SimModule::bytesReply(SimResult& r, uint8_t command, uint8_t option, uint8_t index,
                           const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    uint8_t sequence = 0;
    do {
        size_t n = std::min(kChunkBytes, bytes.size() - at);
        std::vector<uint8_t> d{command, option, index};
        d.insert(d.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
        at += n;
        d.push_back(uint8_t((sequence++ & 0x7F) | (at < bytes.size() ? 0x80 : 0)));
        reply(r, std::move(d));
    } while (at < bytes.size());
}

// The configured reply faults apply to every packet in the result. Their counters live in
// cfg.faults and count down across calls, so each one fires only as often as configured.
void SimModule::filterReplies(SimResult& r) {
    auto& f = cfg.faults;
    for (SimPacket& p : r.replies) {
        // UEI replies only: the upgrade protocol has faults of its own.
        if (f.ueiReplies.empty() || p.data.size() < 3 || p.data[0] == kCmdUpgrade) continue;
        // "long" adds one byte to a packet shorter than 28 bytes. "command" flips bit 0x40 of the
        // command byte, so the host sees a reply from another entity class.
        if (f.ueiReplies == "long" && p.data.size() < 28) p.data.push_back(0xA5);
        if (f.ueiReplies == "command") p.data[0] ^= 0x40;
    }
    if (f.dropReplies <= 0 || f.dropReplyPrefix.empty()) return;
    auto& list = r.replies;
    // The loop erases up to dropReplies packets that begin with the prefix; packets that do not
    // match stay.
    for (auto it = list.begin(); it != list.end() && f.dropReplies > 0;) {
        const auto& p = f.dropReplyPrefix;
        bool match =
            it->data.size() >= p.size() && std::equal(p.begin(), p.end(), it->data.begin());
        if (match) {
            it = list.erase(it);
            f.dropReplies--;
        } else {
            ++it;
        }
    }
}

// A module that is away answers nothing at all. The magic address answers only an empty packet,
// with an empty reply. The force-route address only stores a one-byte value. Both return before
// filterReplies, so the reply faults never touch them.
SimResult SimModule::handle(const SimPacket& in, uint64_t nowMs) {
    SimResult r;
    if (away) return r;
    if (in.address == kMagicAddress) {
        if (in.data.empty()) reply(r, {});
        return r;
    }
    if (in.address == kForceRouteAddress) {
        if (in.data.size() == 1) forceRouteValue = in.data[0];
        return r;
    }
    // Packets for other addresses, and empty ones, are left to the caller's routing.
    if (in.address != cfg.address || in.data.empty()) return r;
    switch (in.data[0]) {
    case kCmdHeartbeat:
        // A heartbeat answer must be exactly two bytes; packets of any other length are dropped
        // without being counted.
        if (in.data.size() == 2) heartbeatAnswer(in);
        break;
    case kCmdSystem:
        system(in, nowMs, r);
        break;
    case kCmdStore:
        store(in, r);
        break;
    case kCmdUpgrade:
        upgrade(in, r);
        break;
    case kCmdInfo:
        info(in, r);
        break;
    case kCmdI2C:
        i2c(in, r);
        break;
    case kCmdEcho:
        reply(r, in.data);
        break;
    // Only a request flagged aUEI_INDEX_HOST, and not marked as both get and set, gets
    // aErrInvalidEntity. The reply option follows the same rule as system: a set echoes option |
    // 0xC0, and a get echoes the option with its top two bits cleared.
    default: {
        // Another entity class: a UEI request gets an error reply, anything else is
        // traffic this module has no part in.
        if (in.data.size() >= 3 && (in.data[2] & aUEI_INDEX_HOST) &&
            !(in.data[1] & aUEI_OPTION_GET && in.data[1] & aUEI_OPTION_SET)) {
            uint8_t op = in.data[1] & aUEI_OPTION_SET ? in.data[1] | 0xC0 : in.data[1] & 0x3F;
            errorReply(r, in.data[0], op, in.data[2] & aUEI_INDEX_MASK, aErrInvalidEntity);
        }
    }
    }
    filterReplies(r);
    return r;
}

// Gathers the packets of a byte value sent to the module. Answers true when the run
// ended and done holds the whole value; errors are answered here.
bool SimModule::collectBytes(const SimPacket& in, SimResult& r, std::vector<uint8_t>& done) {
    // The caller has already checked the packet length; dataUei requires at least 4 bytes.
    const auto& d = in.data;
    uint8_t reply = d[1] | 0xC0, index = d[2] & aUEI_INDEX_MASK;
    // The last byte is the trailer: its low 7 bits are the sequence number and bit 0x80 says more
    // packets follow.
    uint8_t trailer = d.back();
    // A packet with a different command, option or index starts a new run at sequence 0 and
    // discards any run in progress. A packet for the same key continues the run, so resending
    // packet 0 in the middle of a run is a sequence error.
    bool fresh = !run.active || run.command != d[0] || run.option != d[1] || run.index != index;
    if (fresh) run = BytesRun{d[0], d[1], index, 0, {}, true};
    // A wrong sequence number, or a packet with no value bytes before the trailer, ends the run
    // with aErrPacket; the host then has to start again from 0.
    if ((trailer & 0x7F) != run.next || d.size() < 4) {
        run.active = false;
        errorReply(r, d[0], reply, index, aErrPacket);
        return false;
    }
    run.bytes.insert(run.bytes.end(), d.begin() + 3, d.end() - 1);
    run.next = (run.next + 1) & 0x7F;
    if (run.bytes.size() > kBytesMax) {
        run.active = false;
        errorReply(r, d[0], reply, index, aErrOverrun);
        return false;
    }
    // A middle packet gets no reply: only the last packet of a run is answered, and the caller
    // answers it.
    if (trailer & 0x80) return false;
    run.active = false;
    done = std::move(run.bytes);
    return true;
}

// The result comes from the first source that has the option: computed values first, then stored
// values, then the table's initial value. false is returned only for an option that is not in the
// table.
bool SimModule::getSystem(uint8_t option, uint64_t nowMs, Value& out) const {
    switch (option) {
    case sysMODULE:
        out.number = cfg.address;
        return true;
    case sysVERSION:
        out.number = cfg.version;
        return true;
    case sysMODEL:
        out.number = cfg.model;
        return true;
    case sysSERIAL_NUMBER:
        out.number = serial();
        return true;
    case sysBASE_ADDRESS:
        out.number = cfg.address;
        return true;
    case sysROUTER_ADDRESS_SETTING:
        out.number = values.at(sysROUTER).number;
        return true;
    case sysUPTIME:
        // The min keeps uptime at 0, instead of wrapping, if nowMs is earlier than startMs.
        out.number = uint32_t((nowMs - std::min(nowMs, startMs)) / 1000);
        return true;
    case sysBUILD:
        out.number = cfg.build;
        return true;
    case sysPROTOCOL_FEATURES:
        out.number = cfg.features;
        return true;
    }
    auto it = values.find(option);
    if (it != values.end()) {
        out = it->second;
        return true;
    }
    const OptionInfo* o = findOption(option);
    if (!o) return false;
    out.number = o->initial;
    return true;
}

void SimModule::system(const SimPacket& in, uint64_t nowMs, SimResult& r) {
    const auto& d = in.data;
    // A packet shorter than 3 bytes has no index byte and is dropped without a reply.
    if (d.size() < 3) return;
    uint8_t option = d[1] & aUEI_OPTION_MASK, index = d[2] & aUEI_INDEX_MASK;
    bool get = d[1] & aUEI_OPTION_GET, set = d[1] & aUEI_OPTION_SET;
    if (get == set) return; // a reply or a stream packet: not a request
    uint8_t replyOption = set ? uint8_t(option | 0xC0) : option;
    const OptionInfo* o = findOption(option);
    // The identifier option is served before the index check and the option table, and only for a
    // get, and only when at least one configured identifier word is nonzero.
    if (option == kIdentifierOption && get && hasIdentifier())
        return identifierReply(d[0], index, d.size() > 3 ? d[3] : 0, r);
    // The system entity has one instance, so any index other than 0 gets aErrIndexRange.
    if (index != 0) return errorReply(r, d[0], replyOption, index, aErrIndexRange);
    // cfg.lacks hides options from this module, for gets and sets alike, and has-UEI answers the
    // same way.
    if (!o || cfg.lacks.count(option) || !(o->access & (set ? kSet : kGet)))
        return errorReply(r, d[0], replyOption, index, aErrInvalidOption);
    // A Bytes option is answered only when its run completes, by setSystem or by collectBytes's
    // error. Every other kind takes the rest of the packet, from byte 3 on, as its value.
    if (set) {
        if (o->kind == Kind::Bytes) {
            std::vector<uint8_t> value;
            if (collectBytes(in, r, value))
                setSystem(option, value.data(), value.size(), true, r, index);
            return;
        }
        return setSystem(option, d.data() + 3, d.size() - 3, false, r, index);
    }
    Value v;
    getSystem(option, nowMs, v);
    if (o->kind == Kind::Bytes) return bytesReply(r, d[0], option, index, v.bytes);
    std::vector<uint8_t> out{d[0], option, index};
    // A U8 reply has 4 bytes and a U32 reply has 7. Call options never reach this point, because
    // their access is set-only.
    if (o->kind == Kind::U8) {
        out.push_back(uint8_t(v.number));
    } else {
        out.resize(7);
        aUEI_StoreInt(out.data() + 3, v.number);
    }
    reply(r, std::move(out));
}

void SimModule::setSystem(uint8_t option, const uint8_t* value, size_t length, bool bytes,
                          SimResult& r, uint8_t index) {
    // o is not null: every caller has already found the option in the table.
    const OptionInfo* o = findOption(option);
    uint8_t replyOption = option | 0xC0;
    // A Call runs whatever value arrives, with no size check, and is acknowledged like any other
    // set.
    if (o->kind == Kind::Call) {
        callSystem(option);
    } else if (bytes) {
        values[option].bytes.assign(value, value + length);
    } else {
        // The size must match exactly. A two-byte set of a U32 option gets aErrSize, and nothing
        // is stored.
        size_t want = o->kind == Kind::U8 ? 1 : 4;
        if (length != want) return errorReply(r, kCmdSystem, replyOption, index, aErrSize);
        uint32_t v = want == 1 ? value[0] : aUEI_RetrieveInt(value);
        if (option == sysROUTE_TO_ME && v > 1)
            return errorReply(r, kCmdSystem, replyOption, index, aErrRange);
        values[option].number = v;
        if (option == sysHB_INTERVAL) nextHbMs = 0; // a new interval starts at once
    }
    reply(r, {kCmdSystem, replyOption, index});
}

// The identifier counts as configured when any one of its words is nonzero.
bool SimModule::hasIdentifier() const {
    for (uint32_t w : cfg.identifier)
        if (w) return true;
    return false;
}

// The subindex travels as the request's one data byte.
void SimModule::identifierReply(uint8_t command, uint8_t index, uint8_t subindex, SimResult& r) {
    // later is computed before this read is marked, so the read that completes all four words
    // still returns the first identifier. Subindex s returns word 3 - s: reading 0, 1, 2 and 3
    // gives words 3, 2, 1 and 0, and a fifth read of subindex 0 gives laterIdentifier[3], provided
    // it is set.
    if (subindex > 3) return errorReply(r, command, kIdentifierOption, index, aErrIndexRange);
    bool later = identifierWordsRead == 0xF &&
                 std::any_of(std::begin(cfg.laterIdentifier), std::end(cfg.laterIdentifier),
                             [](uint32_t w) { return w != 0; });
    identifierWordsRead |= uint8_t(1u << subindex);
    std::vector<uint8_t> out{command, kIdentifierOption, index, 0, 0, 0, 0};
    aUEI_StoreInt(out.data() + 3, (later ? cfg.laterIdentifier : cfg.identifier)[3 - subindex]);
    reply(r, std::move(out));
}

// Any block left open and any firmware blocks gathered so far are dropped; the loader blocks
// already received stay.
void SimModule::enterLoader() {
    loaderRunning = true;
    blockOpen = false;
    incomingBlocks.clear();
}

// A reset restores what was last saved, but always with routing off. A factory reset changes only
// the live values, and a later sysRESET brings the saved ones back. sysLOG_EVENTS and other Call
// options do nothing.
void SimModule::callSystem(uint8_t option) {
    switch (option) {
    case sysSAVE:
        saved = values;
        break;
    case sysRESET: // the module restarts with what it saved; the link is kept
        resets++;
        values = saved;
        values[sysROUTE_TO_ME].number = 0;
        break;
    case sysFACTORY_RESET: // not saved until the next save
        values = factory;
        break;
    }
}

// A store request is answered only when it is a set. The 4-byte target holds the entity's command
// in its high byte and the instance in its low byte, so (kCmdSystem << 8) | 1 is out of range.
void SimModule::store(const SimPacket& in, SimResult& r) {
    const auto& d = in.data;
    if (d.size() < 3 || !(d[1] & aUEI_OPTION_SET) || (d[1] & aUEI_OPTION_GET)) return;
    uint8_t option = d[1] & aUEI_OPTION_MASK, index = d[2] & aUEI_INDEX_MASK;
    uint8_t replyOption = option | 0xC0;
    if (index != 0) return errorReply(r, kCmdStore, replyOption, index, aErrIndexRange);
    if (option > storeLOAD) return errorReply(r, kCmdStore, replyOption, index, aErrInvalidOption);
    if (d.size() != 7) return errorReply(r, kCmdStore, replyOption, index, aErrSize);
    uint32_t target = aUEI_RetrieveInt(d.data() + 3);
    const EntityInfo* e = findEntity(uint8_t(target >> 8));
    if (target > 0xFFFF || !e || (target & 0xFF) >= e->count)
        return errorReply(r, kCmdStore, replyOption, index, aErrInvalidEntity);
    // On the system entity, option 0 saves, 1 loads the factory values and 2 reloads the saved
    // ones. Other entities only get the acknowledgement.
    if (e->command == kCmdSystem) {
        if (option == 0) saved = values;
        if (option == 1) values = factory;
        if (option == 2) values = saved;
    }
    reply(r, {kCmdStore, replyOption, index});
}

// A request that matches none of the forms below gets no reply.
void SimModule::info(const SimPacket& in, SimResult& r) {
    const auto& d = in.data;
    if (d.size() == 2 && d[1] == infoBUILD) {
        // The build number is written at offset 2, with no index byte.
        std::vector<uint8_t> out{kCmdInfo, infoBUILD, 0, 0, 0, 0};
        aUEI_StoreInt(out.data() + 2, cfg.build);
        return reply(r, std::move(out));
    }
    if (d.size() == 6 && d[1] == infoHAS_UEI) {
        // has-UEI: flags 0x40 ask about a get, 0x80 about a set, 0 about either.
        uint8_t command = d[2], option = d[3], index = d[4], flags = d[5];
        const EntityInfo* e = findEntity(command);
        uint8_t result = aErrNone;
        if (!e) {
            result = aErrInvalidEntity;
        } else if (index >= e->count) {
            result = aErrIndexRange;
        } else if (command == kCmdSystem) {
            const OptionInfo* o = findOption(option);
            // Flag 0x40 asks about a get and 0x80 about a set; when neither is set, the option
            // must allow both.
            uint8_t need = flags & 0x40 ? kGet : flags & 0x80 ? kSet : (kGet | kSet);
            if (!o || cfg.lacks.count(option) || !(o->access & need)) result = aErrInvalidOption;
        } else if (command == kCmdUpgrade) {
            // The upgrade entity admits only the data UEI option, only when ueiBytes is
            // configured, and only for a set.
            bool ok = option == kDataUei && cfg.ueiBytes && !(flags & 0x40);
            if (!ok) result = aErrInvalidOption;
        } else if (command == kCmdStore) {
            if (option > storeLOAD || flags & 0x40) result = aErrInvalidOption;
        } else {
            result = aErrInvalidOption; // the I2C entity speaks raw packets only
        }
        return reply(r, {kCmdInfo, infoHAS_UEI, command, option, index, result});
    }
    // The reply repeats the request and adds one value byte. An unknown entity, or an instance out
    // of range, yields 0 rather than an error.
    if ((d.size() == 3 && d[1] == infoCLASS_QUANTITY) ||
        (d.size() == 4 && (d[1] == infoSUBCLASS_QUANTITY || d[1] == infoENTITY_GROUP))) {
        const EntityInfo* e = findEntity(d[2]);
        uint8_t value = 0;
        if (d[1] == infoCLASS_QUANTITY) value = e ? e->count : 0;
        if (d[1] == infoSUBCLASS_QUANTITY) value = e && d[3] < e->count ? e->subclasses : 0;
        if (d[1] == infoENTITY_GROUP) value = e && d[3] < e->count ? e->group : 0;
        std::vector<uint8_t> out(d.begin(), d.end());
        out.push_back(value);
        return reply(r, std::move(out));
    }
}

// The reply to a failed transaction is command, index, address, 0, then 0x80 | err.
void SimModule::i2c(const SimPacket& in, SimResult& r) {
    const auto& d = in.data;
    if (d.size() < 4) return;
    uint8_t index = d[1], address = d[2];
    auto fail = [&](uint8_t err) { reply(r, {kCmdI2C, index, address, 0, uint8_t(0x80 | err)}); };
    // A four-byte packet to address 1 sets the pull-up, and the reply echoes the value that was
    // stored.
    if (d.size() == 4 && address == 1) { // pull-up
        if (index != 0) return fail(aErrIndexRange);
        pullup = d[3];
        return reply(r, {kCmdI2C, index, 1, pullup, 0});
    }
    if (d.size() < 5) return;
    if (index != 0) return fail(aErrIndexRange);
    uint8_t length = d[3];
    // The read bit is masked off for the lookup, so a read from 0x09 goes to the child at 0x08.
    auto it = bus.find(uint8_t(address & 0xFE));
    // The length limit is checked before the device is looked up, so an oversize request gets
    // aErrSize even with nobody on the bus.
    if (length > kI2CMax) return fail(aErrSize);
    if (address & 1) { // read
        if (it == bus.end() || it->second->gone()) return fail(aErrIO);
        std::vector<uint8_t> out{kCmdI2C, index, address, length, 0};
        const auto& mem = it->second->i2cMemory;
        // A read returns the child's last written bytes, padded with zeros up to the requested
        // length.
        for (size_t i = 0; i < length; i++)
            out.push_back(i < mem.size() ? mem[i] : 0);
        return reply(r, std::move(out));
    }
    if (d.size() < size_t(5 + length)) return fail(aErrShortCommand);
    if (it == bus.end() || it->second->gone()) return fail(aErrIO); // nobody acknowledges
    // A write replaces the child's whole memory, so a shorter write also shortens what later reads
    // return.
    it->second->i2cMemory.assign(d.begin() + 5, d.begin() + 5 + length);
    reply(r, {kCmdI2C, index, address, 0, 0});
}

void SimModule::status(SimResult& r, uint8_t code, std::vector<uint8_t> extra) {
    std::vector<uint8_t> out{kCmdUpgrade, kStatus, code};
    out.insert(out.end(), extra.begin(), extra.end());
    reply(r, std::move(out));
}

// Counts a DATA packet towards the mid-transfer drop; true when the link drops now.
bool SimModule::dataArrived(SimResult& r) {
    // unplugAfterData counts DATA packets down and at zero makes the module away for good.
    // dropAfterData drops the link and discards the open block, but the module keeps answering.
    // With dropAfterData = 3, the third DATA packet drops the link. Once it reaches 0 it stays
    // there, so it fires only once.
    auto& f = cfg.faults;
    if (f.unplugAfterData > 0 && --f.unplugAfterData == 0) {
        r.dropLink = r.gone = true;
        away = true;
        return true;
    }
    if (f.dropAfterData <= 0 || --f.dropAfterData > 0) return false;
    r.dropLink = true;
    blockOpen = false;
    chunk.clear();
    run.active = false;
    return true;
}

void SimModule::upgrade(const SimPacket& in, SimResult& r) {
    const auto& d = in.data;
    if (d.size() < 2) return;
    // The data UEI set bypasses the switch; the other upgrade options are matched as bare values.
    if (d[1] == (kDataUei | aUEI_OPTION_SET)) return dataUei(in, r);
    // While the application runs, prepared blocks are a loader image (incomingLoader). Once the
    // loader runs, they are firmware (incomingBlocks).
    auto& blocks = loaderRunning ? incomingBlocks : incomingLoader;
    switch (d[1]) {
    // INIT is answered only by the application. initReplyBytes can cut the six-byte reply short.
    case kInit: {
        if (loaderRunning) return;
        std::vector<uint8_t> out{kCmdUpgrade, kInit, 0, 0, 0, 0};
        aUEI_StoreInt(out.data() + 2, cfg.loadBase);
        if (cfg.faults.initReplyBytes)
            out.resize(std::min<size_t>(out.size(), cfg.faults.initReplyBytes));
        return reply(r, std::move(out));
    }
    // Preparing an address already seen reuses that block and empties it, so a retried block
    // replaces the earlier one. The reply's two extra bytes are chunkSize, high byte first.
    case kPrepare: {
        if (d.size() < 7) return status(r, 1, {0, 0});
        if (cfg.faults.refusePrepares > 0) {
            cfg.faults.refusePrepares--;
            return status(r, 1, {0, 0});
        }
        uint32_t address = aUEI_RetrieveInt(d.data() + 3);
        auto it = std::find_if(blocks.begin(), blocks.end(),
                               [&](const SimBlock& b) { return b.address == address; });
        if (it == blocks.end()) it = blocks.insert(blocks.end(), SimBlock{address, d[2], {}});
        it->flags = d[2];
        it->bytes.clear(); // a retried block starts again
        current = size_t(it - blocks.begin());
        blockOpen = true;
        sum = 0;
        chunk.clear();
        return status(r, 0, {uint8_t(cfg.chunkSize >> 8), uint8_t(cfg.chunkSize)});
    }
    case kData: {
        if (dataArrived(r)) return;
        // In the loader, bytes wait in chunk until a WRITE; in the application they go straight
        // into the block. The reply reports how many bytes were taken, and 0 when no block is open
        // or the dataTakesNothing fault is set.
        if (!blockOpen || cfg.faults.dataTakesNothing) return reply(r, {kCmdUpgrade, kData, 0});
        for (size_t i = 2; i < d.size(); i++)
            sum += d[i];
        auto& target = loaderRunning ? chunk : blocks[current].bytes;
        target.insert(target.end(), d.begin() + 2, d.end());
        return reply(r, {kCmdUpgrade, kData, uint8_t(d.size() - 2)});
    }
    // The sum covers the bytes since the last PREPARE, SUM or WRITE, and asking for it resets it.
    // corruptSums XORs 0x5A into the reported value only.
    case kSum: {
        uint32_t reported = sum;
        if (cfg.faults.corruptSums > 0) {
            cfg.faults.corruptSums--;
            reported ^= 0x5A;
        }
        sum = 0;
        std::vector<uint8_t> extra(4);
        aUEI_StoreInt(extra.data(), reported);
        return status(r, blockOpen ? 0 : 1, extra);
    }
    case kWrite: {
        // Only a loader writes flash; the application does not know the request.
        if (!loaderRunning || cfg.faults.noWriteReply) return;
        // A missing length becomes 0xFFFFFFFF, which never equals a chunk size, so the write
        // fails. The chunk is discarded whether it was written or not.
        uint32_t length = d.size() >= 4 ? aUEI_RetrieveShort(d.data() + 2) : 0xFFFFFFFF;
        bool ok = blockOpen && length == chunk.size();
        if (ok) {
            auto& b = blocks[current].bytes;
            b.insert(b.end(), chunk.begin(), chunk.end());
        }
        chunk.clear();
        sum = 0; // the next chunk is counted afresh, written or not
        return status(r, ok ? 0 : 1);
    }
    // LOAD is answered only by the application. The loader image becomes loaderBlocks, and every
    // block gathered so far is dropped. The link drops unless afterLoad is Keep.
    case kLoad: {
        if (loaderRunning) return;
        if (!cfg.faults.noLoadReply) reply(r, {kCmdUpgrade, kLoad});
        loaderBlocks = incomingLoader;
        incomingLoader.clear();
        incomingBlocks.clear();
        loaderRunning = true;
        blockOpen = false;
        r.loaderStarted = true;
        r.dropLink = cfg.afterLoad != SimAfterLoad::Keep;
        return;
    }
    // REBOOT is acted on only in the loader, and gets no reply either way.
    case kReboot:
        if (loaderRunning) startFirmware(r);
        return;
    }
}

void SimModule::dataUei(const SimPacket& in, SimResult& r) {
    const auto& d = in.data;
    // The index is read before the size check, and a packet shorter than 4 bytes is dropped
    // without a reply.
    uint8_t replyOption = kDataUei | 0xC0, index = d.size() > 2 ? d[2] & aUEI_INDEX_MASK : 0;
    if (d.size() < 4) return;
    // Rejected packets return before dataArrived, so they never count towards the link-drop
    // faults.
    if (!cfg.ueiBytes || !loaderRunning)
        return errorReply(r, kCmdUpgrade, replyOption, index, aErrInvalidOption);
    if (dataArrived(r)) return;
    std::vector<uint8_t> value;
    if (!collectBytes(in, r, value)) return;
    // Only a completed run is checked for an open block, so the error comes once, after the last
    // packet.
    if (!blockOpen) return errorReply(r, kCmdUpgrade, replyOption, index, aErrMode);
    for (uint8_t b : value)
        sum += b;
    chunk.insert(chunk.end(), value.begin(), value.end());
    reply(r, {kCmdUpgrade, replyOption, index});
}

// The link always drops. Gone makes the module away; Old keeps the version and build it had.
// Otherwise the first block that carries a firmware stamp sets the version and build that
// sysVERSION and sysBUILD report from then on.
void SimModule::startFirmware(SimResult& r) {
    firmwareBlocks = incomingBlocks;
    incomingBlocks.clear();
    loaderRunning = false;
    blockOpen = false;
    r.firmwareStarted = true;
    r.dropLink = true;
    if (cfg.afterReboot == SimAfterReboot::Gone) {
        r.gone = away = true;
        return;
    }
    if (cfg.afterReboot == SimAfterReboot::Old) return;
    for (const auto& b : firmwareBlocks) {
        auto stamp = FirmwareStamp_Find(b.bytes.data(), b.bytes.size());
        if (!stamp) continue;
        cfg.version = stamp->packedVersion;
        cfg.build = stamp->build;
        break;
    }
}
