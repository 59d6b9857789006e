// Entities against simulated and scripted modules over TCP loopback: the system entity's
// options, byte values in runs of packets, error replies, the store, the I2C entity
#include <gtest/gtest.h>

#include <string>

#include "Misuse.h"
#include "ModuleFixture.h"
#include "aVersion.h"
#include "I2CClass.h"
#include "SystemClass.h"

using namespace Pelmora::Corvane;
using namespace modulefixture;
using testsupport::Bytes;

namespace {

// Fixture for the system entity on a simulated module: the config fields are filled before
// Connect(), and the entity is bound to index 0 after it. Most of these values are read back
// unchanged by ReadsWhatTheModuleIs.
class SystemEntity : public SimulatedModule {
  protected:
    void SetUp() override {
        config.serial = 0x2181F0EE;
        config.model = 0x13;
        config.address = 4;
        config.router = 6;
        config.version = aVersion_Pack(2, 10, 4);
        config.build = 99528558;
        config.features = 0x80000001;
        config.name = "bench-one";
        config.lacks = {25};
        Connect();
        system.init(&module, 0);
    }
    SystemClass system;
};

// Temperature and input voltage are not set in SetUp, so their expected values come from the
// simulated module itself. The last check passes a null output and expects aErrParam from the
// misuse path.
TEST_F(SystemEntity, ReadsWhatTheModuleIs) {
    uint8_t u8 = 0;
    uint32_t u32 = 0;
    int32_t s32 = 0;
    ASSERT_EQ(aErrNone, system.getModel(&u8));
    EXPECT_EQ(0x13, u8);
    ASSERT_EQ(aErrNone, system.getModule(&u8));
    EXPECT_EQ(4, u8);
    ASSERT_EQ(aErrNone, system.getRouter(&u8));
    EXPECT_EQ(6, u8);
    ASSERT_EQ(aErrNone, system.getSerialNumber(&u32));
    EXPECT_EQ(0x2181F0EEu, u32);
    ASSERT_EQ(aErrNone, system.getVersion(&u32));
    EXPECT_EQ(aVersion_Pack(2, 10, 4), u32);
    ASSERT_EQ(aErrNone, system.getBuild(&u32));
    EXPECT_EQ(99528558u, u32);
    ASSERT_EQ(aErrNone, system.getProtocolFeatures(&u32));
    EXPECT_EQ(0x80000001u, u32);
    ASSERT_EQ(aErrNone, system.getTemperature(&s32));
    EXPECT_EQ(35000000, s32);
    ASSERT_EQ(aErrNone, system.getInputVoltage(&u32));
    EXPECT_EQ(5000000u, u32);
    EXPECT_MISUSE(aErrParam, system.getModel(nullptr));
}

// Every settable option the simulated module keeps: written, then read back.
TEST_F(SystemEntity, SetsAreReadBack) {
    // Each row pairs a one-byte setter with its getter through member-function pointers. The loop
    // writes the value, reads it into a zeroed byte and compares.
    struct Case {
        const char* name;
        aErr (SystemClass::*set)(uint8_t);
        aErr (SystemClass::*get)(uint8_t*);
        uint8_t value;
    } cases[] = {
        {"router", &SystemClass::setRouter, &SystemClass::getRouter, 10},
        {"LED", &SystemClass::setLED, &SystemClass::getLED, 1},
        {"boot slot", &SystemClass::setBootSlot, &SystemClass::getBootSlot, 1},
        {"software offset", &SystemClass::setModuleSoftwareOffset,
         &SystemClass::getModuleSoftwareOffset, 3},
        {"power behaviour", &SystemClass::setInputPowerBehavior,
         &SystemClass::getInputPowerBehavior, 2},
        {"link interface", &SystemClass::setLinkInterface, &SystemClass::getLinkInterface, 1},
        {"LED brightness", &SystemClass::setLEDMaxBrightness, &SystemClass::getLEDMaxBrightness,
         77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(aErrNone, (system.*c.set)(c.value));
        uint8_t back = 0;
        ASSERT_EQ(aErrNone, (system.*c.get)(&back));
        EXPECT_EQ(c.value, back);
    }
    // The power limit is a 32-bit value, so it cannot go in the uint8_t table above and is checked
    // on its own.
    ASSERT_EQ(aErrNone, system.setPowerLimitMax(123456));
    uint32_t limit = 0;
    ASSERT_EQ(aErrNone, system.getPowerLimitMax(&limit));
    EXPECT_EQ(123456u, limit);
    // These calls take no argument, so only their aErrNone result is checked.
    for (auto call : {&SystemClass::save, &SystemClass::logEvents,
                      &SystemClass::resetDeviceToFactoryDefaults, &SystemClass::reset})
        EXPECT_EQ(aErrNone, (system.*call)());
}

// The module's error replies come back as its codes; outputs stay untouched.
TEST_F(SystemEntity, ErrorRepliesAnswerTheModulesCode) {
    // -7 is a marker: after the refused read, s32 must still hold it, which shows that an error
    // reply never writes the output.
    int32_t s32 = -7;
    EXPECT_EQ(aErrInvalidOption, system.getUnregulatedVoltage(&s32)); // lacked
    EXPECT_EQ(-7, s32);
    EXPECT_EQ(aErrRange, system.routeToMe(2));
    EXPECT_EQ(aErrInvalidOption, system.setUEI8(7, 1)); // the version is read-only
    EXPECT_EQ(aErrSize, system.setUEI16(4, 1));         // the LED is one byte
    uint8_t u8 = 0x55;
    // A second system entity at index 1 is refused with aErrIndexRange rather than timing out.
    SystemClass second;
    second.init(&module, 1);
    EXPECT_EQ(aErrIndexRange, second.getModel(&u8));
    // Entity class 0x30 gets aErrInvalidEntity. u8 must still be 0x55 after both refusals.
    EntityClass none;
    none.init(&module, 0x30, 0);
    EXPECT_EQ(aErrInvalidEntity, none.getUEI8(1, &u8));
    EXPECT_EQ(0x55, u8);
    // An EntityClass that was never init'd has no module, and both a get and a call fail with
    // aErrResource.
    EntityClass unbound;
    EXPECT_EQ(aErrResource, unbound.getUEI8(1, &u8));
    EXPECT_EQ(aErrResource, unbound.callUEI(1));
}

// The first read checks the name from SetUp, and then each size is written and read back.
TEST_F(SystemEntity, NamesOfEveryLengthTravelWhole) {
    uint8_t buffer[4096];
    size_t length = 0;
    ASSERT_EQ(aErrNone, system.getName(buffer, sizeof buffer, &length));
    EXPECT_EQ("bench-one", std::string(reinterpret_cast<char*>(buffer), length));

    // 24 bytes per packet: 4000 bytes take 167 packets, past the 7-bit sequence numbers.
    for (size_t size : {size_t(0), size_t(1), size_t(24), size_t(25), size_t(4000)}) {
        // The sizes sit on either side of one 24-byte packet, and 4000 runs past the 7-bit
        // sequence. The letters follow 'A' + 7i mod 26 (A, H, O, …), so a packet placed at the
        // wrong offset changes the text.
        SCOPED_TRACE(size);
        std::string name(size, 'x');
        for (size_t i = 0; i < size; i++)
            name[i] = char('A' + (i * 7) % 26);
        ASSERT_EQ(aErrNone, system.setName(reinterpret_cast<const uint8_t*>(name.data()), size));
        // 12345 is a stale length that a successful read must overwrite.
        length = 12345;
        ASSERT_EQ(aErrNone, system.getName(buffer, sizeof buffer, &length));
        EXPECT_EQ(name, std::string(reinterpret_cast<char*>(buffer), length));
    }
}

// A value that does not fit ends in aErrMemory; the rest of its run must not be taken
// for the next value.
TEST_F(SystemEntity, ValueTooLongForTheBufferLeavesNothingBehind) {
    // The name is 47 bytes, so it travels as a run of two packets (24 + 23). The 4-byte read fails
    // part-way through the run.
    const std::string name = "0123456789abcdefghijklmnopqrstuvwxyz-0123456789";
    ASSERT_EQ(aErrNone, system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    uint8_t small[4];
    size_t length = 0;
    EXPECT_EQ(aErrMemory, system.getName(small, sizeof small, &length));
    uint8_t buffer[64];
    // This read must return the whole name. If the second packet of the failed run were left
    // queued, it would be taken as the start of this value.
    ASSERT_EQ(aErrNone, system.getName(buffer, sizeof buffer, &length));
    EXPECT_EQ(name, std::string(reinterpret_cast<char*>(buffer), length));
    EXPECT_MISUSE(aErrParam, system.getName(buffer, 0, &length));
    EXPECT_MISUSE(aErrParam, system.getName(nullptr, 4, &length));
}

// Three uint32_t values are 12 bytes. memcmp compares them as raw bytes, so the check does not
// depend on byte order.
TEST_F(SystemEntity, PowerBehaviourConfigCountsWholeValues) {
    const uint32_t values[3] = {0x01020304, 0xA0B0C0D0, 7};
    ASSERT_EQ(aErrNone, system.setInputPowerBehaviorConfig(values, 3));
    uint32_t back[8] = {};
    size_t count = 0;
    ASSERT_EQ(aErrNone, system.getInputPowerBehaviorConfig(back, 8, &count));
    ASSERT_EQ(3u, count);
    EXPECT_EQ(0, memcmp(values, back, sizeof values)); // bytes as the module keeps them

    // Six bytes written straight to option 31 are not a whole number of uint32_t values. The
    // config read then answers aErr(1) and leaves count in bytes (6), as in the EntityBytesCheck
    // cases.
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(aErrNone, system.setUEIBytes(31, six, sizeof six));
    EXPECT_EQ(aErr(1), system.getInputPowerBehaviorConfig(back, 8, &count));
    EXPECT_EQ(6u, count);
}

// count arrives in bytes. When it is a whole multiple of unit it becomes a count of units (8/4
// gives 2). Otherwise, and for any nonzero count with unit 0, it answers aErr(1) and leaves count
// unchanged.
TEST(EntityBytesCheck, CountsUnitsOnlyForWholeMultiples) {
    struct Case {
        size_t count, unit;
        aErr result;
        size_t after;
    } cases[] = {
        {8, 4, aErrNone, 2}, {6, 4, aErr(1), 6}, {0, 4, aErrNone, 0},
        {0, 0, aErrNone, 0}, {3, 0, aErr(1), 3}, {5, 1, aErrNone, 5},
    };
    for (const Case& c : cases) {
        size_t count = c.count;
        EXPECT_EQ(c.result, EntityClass::getUEIBytesCheck(&count, c.unit))
            << c.count << "/" << c.unit;
        EXPECT_EQ(c.after, count);
    }
    EXPECT_MISUSE(aErrParam, EntityClass::getUEIBytesCheck(nullptr, 4));
}

// LED 7 is saved, overwritten with 9, and then loaded back as 7. A factory reset then gives 0, and
// a class the module lacks is refused with aErrInvalidEntity.
TEST_F(SystemEntity, StoreSavesLoadsAndResetsTheEntity) {
    ASSERT_EQ(aErrNone, system.setLED(7));
    ASSERT_EQ(aErrNone, system.saveEntityToStore());
    ASSERT_EQ(aErrNone, system.setLED(9));
    ASSERT_EQ(aErrNone, system.loadEntityFromStore());
    uint8_t led = 0;
    ASSERT_EQ(aErrNone, system.getLED(&led));
    EXPECT_EQ(7, led);
    ASSERT_EQ(aErrNone, system.resetEntityToFactoryDefaults());
    ASSERT_EQ(aErrNone, system.getLED(&led));
    EXPECT_EQ(0, led);
    EntityClass missing;
    missing.init(&module, 0x30, 0);
    EXPECT_EQ(aErrInvalidEntity, missing.saveEntityToStore());
}

// ---- Replies played by the test -----------------------------------------------------------

class EntityReplies : public ScriptedReplies {
  protected:
    // The test scripts each reply ahead of the request. The entity is class 3, index 0.
    void SetUp() override {
        ScriptedReplies::SetUp();
        entity.init(&module, 3, 0);
    }
    EntityClass entity;
};

// A get goes out with bit 6 on the option and must be answered with the bare option. A set goes
// out with bit 7 and must be answered with both bits. Any other reply is ignored until the
// time-out. The value bytes 0,0,1,2 read big-endian as 0x102.
TEST_F(EntityReplies, OnlyRepliesWithTheOperationsBitsAreTaken) {
    struct Case {
        const char* what;
        bool set;
        Bytes reply;
        aErr result;
    } cases[] = {
        {"get answered with the bare option", false, {3, 23, 0, 0, 0, 1, 2}, aErrNone},
        {"get answered with bit 6 still set", false, {3, 23 | 0x40, 0, 0, 0, 1, 2}, aErrTimeout},
        {"get answered for another index", false, {3, 23, 1, 0, 0, 1, 2}, aErrTimeout},
        {"set answered with both bits", true, {3, 23 | 0xC0, 0}, aErrNone},
        {"set answered with bit 7 only", true, {3, 23 | 0x80, 0}, aErrTimeout},
        {"error reply", false, {3, 23, 0x80, 29}, aErrInvalidOption},
        {"error reply to a set", true, {3, 23 | 0xC0, 0x80, 13}, aErrRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scripted.sendPacket(kAddress, c.reply);
        uint32_t value = 0xDEAD;
        aErr result = c.set ? entity.setUEI32(23, 5) : entity.getUEI32(23, &value);
        EXPECT_EQ(c.result, result);
        if (!c.set) {
            EXPECT_EQ(result == aErrNone ? 0x102u : 0xDEADu, value);
        }
        // Both option forms are drained, so that a reply left unmatched by a timed-out case is not
        // taken by the next case.
        entity.drainUEI(23 | 0xC0);
        entity.drainUEI(23);
    }
}

// Each packet of a run ends with a byte holding the sequence in its low seven bits. In these
// scripts bit 7 is set on the first packet and clear on the last.
TEST_F(EntityReplies, ByteRunsAreTakenInSequenceOnly) {
    uint8_t buffer[64];
    size_t received = 99;
    // The second packet carries sequence 2 instead of 1: the run never completes.
    scripted.sendPacket(kAddress, {3, 32, 0, 'a', 'b', 0x80});
    scripted.sendPacket(kAddress, {3, 32, 0, 'c', 0x02});
    // received ends at 2: the bytes of packet 0, taken before the gap in the sequence.
    EXPECT_EQ(aErrTimeout, entity.getUEIBytes(32, buffer, sizeof buffer, &received));
    EXPECT_EQ(2u, received);
    entity.drainUEI(32);

    // Packets out of order on the wire are put in order.
    scripted.sendPacket(kAddress, {3, 32, 0, 'c', 0x01});
    scripted.sendPacket(kAddress, {3, 32, 0, 'a', 'b', 0x80});
    ASSERT_EQ(aErrNone, entity.getUEIBytes(32, buffer, sizeof buffer, &received));
    EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(buffer), received));

    // An error reply ends the run with the module's code.
    scripted.sendPacket(kAddress, {3, 32, 0, 'a', 0x80});
    scripted.sendPacket(kAddress, {3, 32, 0x80, 15});
    EXPECT_EQ(aErrOverrun, entity.getUEIBytes(32, buffer, sizeof buffer, &received));
}

// The scripted replies answer, in order, the get, the set and the store save.
TEST_F(EntityReplies, RequestsCarryTheirSubindexAndTheStoreValue) {
    scripted.sendPacket(kAddress, {3, 9, 0, 0x42});
    uint8_t value = 0;
    ASSERT_EQ(aErrNone, entity.getUEI8(9, 5, &value));
    EXPECT_EQ(0x42, value);
    scripted.sendPacket(kAddress, {3, 9 | 0xC0, 0});
    ASSERT_EQ(aErrNone, entity.setUEI16(9, 5, 0x1234));
    scripted.sendPacket(kAddress, {92, 0xC0, 0});
    ASSERT_EQ(aErrNone, entity.saveEntityToStore());
    // Requests are packet images: address, length, data. 0x20 is the specifier for index 0, and 5
    // is the subindex. The 16-bit value follows big-endian, and the store request carries entity
    // class 3.
    const std::vector<Bytes> expected = {
        {kAddress, 4, 3, 9 | 0x40, 0x20, 5},
        {kAddress, 6, 3, 9 | 0x80, 0x20, 5, 0x12, 0x34},
        {kAddress, 7, 92, 0x80, 0x20, 0, 0, 3, 0},
    };
    EXPECT_EQ(expected, Requests(expected.size()));
}

// ---- The I2C entity -----------------------------------------------------------------------

class I2CEntity : public ScriptedReplies {
  protected:
    // Fixture for I2C bus 0 against scripted replies.
    void SetUp() override {
        ScriptedReplies::SetUp();
        i2c.init(&module, 0);
    }
    I2CClass i2c;
};

// 24 bytes are refused for both write and read with aErrSize. 23 fit: 5 header bytes plus 23 data
// make the 28-byte request. The speed set earlier (2) is carried in that request, and the refused
// speed 4 leaves it unchanged.
TEST_F(I2CEntity, SizeLimitsAndSpeedGoIntoTheRequest) {
    uint8_t data[24];
    for (int i = 0; i < 24; i++)
        data[i] = uint8_t(i + 1);
    EXPECT_EQ(aErrSize, i2c.write(0x10, 24, data));
    EXPECT_EQ(aErrSize, i2c.read(0x10, 24, data));
    ASSERT_EQ(aErrNone, i2c.setSpeed(2));
    EXPECT_EQ(aErrParam, i2c.setSpeed(4));
    uint8_t speed = 0;
    ASSERT_EQ(aErrNone, i2c.getSpeed(&speed));
    EXPECT_EQ(2, speed);

    scripted.sendPacket(kAddress, {8, 0, 0x10, 0, 0});
    ASSERT_EQ(aErrNone, i2c.write(0x10, 23, data));
    Bytes request = {kAddress, 28, 8, 0, 0x10, 23, 2};
    request.insert(request.end(), data, data + 23);
    EXPECT_EQ(std::vector<Bytes>{request}, Requests(1));
}

// A write reply carries the address and then a status byte. A nonzero status gives aErrIO, and a
// reply one byte short gives aErrPacket.
TEST_F(I2CEntity, RepliesGiveStatusAndData) {
    uint8_t data[8] = {};
    struct Case {
        const char* what;
        Bytes reply;
        aErr result;
    } writes[] = {
        {"acknowledged", {8, 0, 0x20, 0, 0}, aErrNone},
        {"refused with a code", {8, 0, 0x20, 0, 0x86}, aErrIO},
        {"too short", {8, 0, 0x20, 0}, aErrPacket},
    };
    for (const Case& c : writes) {
        scripted.sendPacket(kAddress, c.reply);
        EXPECT_EQ(c.result, i2c.write(0x20, 2, data)) << c.what;
    }
    // A read reply carries the address with bit 0 set, the count, a status byte, and then the
    // data.
    scripted.sendPacket(kAddress, {8, 0, 0x21, 3, 0, 7, 8, 9});
    ASSERT_EQ(aErrNone, i2c.read(0x20, 3, data));
    EXPECT_EQ((Bytes{7, 8, 9}), Bytes(data, data + 3));
    // A count beyond what was asked or what the reply holds is not copied.
    scripted.sendPacket(kAddress, {8, 0, 0x21, 9, 0, 1, 2, 3});
    EXPECT_EQ(aErrPacket, i2c.read(0x20, 3, data));
    scripted.sendPacket(kAddress, {8, 0, 0x21, 3, 0, 1});
    EXPECT_EQ(aErrPacket, i2c.read(0x20, 3, data));
    // The pull-up reply is scripted before the call, like every other reply here.
    scripted.sendPacket(kAddress, {8, 0, 1, 1, 0});
    EXPECT_EQ(aErrNone, i2c.setPullup(true));
}

// The I2C bus of a simulated router: modules on it acknowledge, empty addresses do not.
TEST(I2CBus, RouterBusAcknowledgesOnlyItsModules) {
    // A router with default config, plus module a at I2C address 6 attached to it. The router
    // listens on an ephemeral port, looked up by serial through PortOf, and start() answers an
    // empty string on success.
    Simulator sim;
    SimModuleConfig r, a;
    a.serial = 0x11223344;
    a.address = 6;
    SimModule& router = sim.add(r);
    ASSERT_TRUE(sim.attach(router, sim.add(a)));
    sim.listenTcp(router, "127.0.0.1", 0);
    ASSERT_EQ(sim.start(), "");
    Module module(2, 0);
    module.setConfig(Direct());
    ASSERT_EQ(aErrNone, module.connectFromSpec(TcpSpec(r.serial, PortOf(sim, r.serial))));
    I2CClass bus;
    bus.init(&module, 0);
    const uint8_t probe[3] = {0xA5, 0, 0x5A};
    // Address 6 acknowledges. Address 8 has no module and gives aErrIO. The read from 6 returns
    // the probe bytes, so the simulated module echoes what it was sent.
    EXPECT_EQ(aErrNone, bus.write(6, 3, probe));
    EXPECT_EQ(aErrIO, bus.write(8, 3, probe));
    uint8_t back[3] = {};
    ASSERT_EQ(aErrNone, bus.read(6, 3, back));
    EXPECT_EQ(Bytes(probe, probe + 3), Bytes(back, back + 3));
    EXPECT_EQ(aErrNone, bus.setPullup(true));
}

} // namespace
