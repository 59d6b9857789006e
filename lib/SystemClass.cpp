// SystemClass - the system entity (class 3): identity, addresses, power and housekeeping
#include "SystemClass.h"
#include "aMisuse.h"

namespace Pelmora::Corvane {

// Each single-value option here is one call into EntityClass: getUEI8/setUEI8 for 8-bit options
// and getUEI32/setUEI32 for 32-bit ones. The option goes to the system class and index given to
// init, and the call's result is answered unchanged.
aErr SystemClass::getModule(uint8_t* value) {
    return getUEI8(sysMODULE, value);
}

// The router address is a set of the same option that getRouter reads back.
aErr SystemClass::setRouter(uint8_t value) {
    return setUEI8(sysROUTER, value);
}

aErr SystemClass::getRouter(uint8_t* value) {
    return getUEI8(sysROUTER, value);
}

aErr SystemClass::setHBInterval(uint8_t value) {
    return setUEI8(sysHB_INTERVAL, value);
}

aErr SystemClass::getHBInterval(uint8_t* value) {
    return getUEI8(sysHB_INTERVAL, value);
}

aErr SystemClass::setLED(uint8_t value) {
    return setUEI8(sysLED, value);
}

aErr SystemClass::getLED(uint8_t* value) {
    return getUEI8(sysLED, value);
}

aErr SystemClass::setBootSlot(uint8_t value) {
    return setUEI8(sysBOOT_SLOT, value);
}

aErr SystemClass::getBootSlot(uint8_t* value) {
    return getUEI8(sysBOOT_SLOT, value);
}

aErr SystemClass::getVersion(uint32_t* value) {
    return getUEI32(sysVERSION, value);
}

aErr SystemClass::getModel(uint8_t* value) {
    return getUEI8(sysMODEL, value);
}

aErr SystemClass::getSerialNumber(uint32_t* value) {
    return getUEI32(sysSERIAL_NUMBER, value);
}

// save, reset, logEvents and resetDeviceToFactoryDefaults send an option with no value through
// callUEI.
aErr SystemClass::save() {
    return callUEI(sysSAVE);
}

aErr SystemClass::reset() {
    return callUEI(sysRESET);
}

aErr SystemClass::getInputVoltage(uint32_t* value) {
    return getUEI32(sysINPUT_VOLTAGE, value);
}

aErr SystemClass::getModuleHardwareOffset(uint8_t* value) {
    return getUEI8(sysHW_OFFSET, value);
}

aErr SystemClass::getModuleBaseAddress(uint8_t* value) {
    return getUEI8(sysBASE_ADDRESS, value);
}

aErr SystemClass::setModuleSoftwareOffset(uint8_t value) {
    return setUEI8(sysSW_OFFSET, value);
}

aErr SystemClass::getModuleSoftwareOffset(uint8_t* value) {
    return getUEI8(sysSW_OFFSET, value);
}

aErr SystemClass::getRouterAddressSetting(uint8_t* value) {
    return getUEI8(sysROUTER_ADDRESS_SETTING, value);
}

// routeToMe is a plain 8-bit set; it has no getter in this class.
aErr SystemClass::routeToMe(uint8_t value) {
    return setUEI8(sysROUTE_TO_ME, value);
}

aErr SystemClass::getInputCurrent(uint32_t* value) {
    return getUEI32(sysINPUT_CURRENT, value);
}

aErr SystemClass::getUptime(uint32_t* value) {
    return getUEI32(sysUPTIME, value);
}

// Signed readings arrive as raw 32-bit words. A stale-stream result still carries a value, so it
// is copied too, and any other error leaves *value untouched. int32_t(raw) keeps the bits, so
// 0xFFFFFFFF becomes -1.
aErr SystemClass::getMaximumTemperature(int32_t* value) {
    if (aMISUSE(!value)) return aErrParam;
    uint32_t raw = 0;
    aErr err = getUEI32(sysMAX_TEMPERATURE, &raw);
    if (err == aErrNone || err == aErrStreamStale) *value = int32_t(raw);
    return err;
}

aErr SystemClass::logEvents() {
    return callUEI(sysLOG_EVENTS);
}

// The same signed conversion as getMaximumTemperature, here for the unregulated voltage.
aErr SystemClass::getUnregulatedVoltage(int32_t* value) {
    if (aMISUSE(!value)) return aErrParam;
    uint32_t raw = 0;
    aErr err = getUEI32(sysUNREGULATED_VOLTAGE, &raw);
    if (err == aErrNone || err == aErrStreamStale) *value = int32_t(raw);
    return err;
}

// The same signed conversion, applied to the unregulated current.
aErr SystemClass::getUnregulatedCurrent(int32_t* value) {
    if (aMISUSE(!value)) return aErrParam;
    uint32_t raw = 0;
    aErr err = getUEI32(sysUNREGULATED_CURRENT, &raw);
    if (err == aErrNone || err == aErrStreamStale) *value = int32_t(raw);
    return err;
}

// Same conversion again; a null pointer is refused before any query is sent.
aErr SystemClass::getTemperature(int32_t* value) {
    if (aMISUSE(!value)) return aErrParam;
    uint32_t raw = 0;
    aErr err = getUEI32(sysTEMPERATURE, &raw);
    if (err == aErrNone || err == aErrStreamStale) *value = int32_t(raw);
    return err;
}

// Same conversion, applied to the minimum temperature reading.
aErr SystemClass::getMinimumTemperature(int32_t* value) {
    if (aMISUSE(!value)) return aErrParam;
    uint32_t raw = 0;
    aErr err = getUEI32(sysMIN_TEMPERATURE, &raw);
    if (err == aErrNone || err == aErrStreamStale) *value = int32_t(raw);
    return err;
}

aErr SystemClass::getInputPowerSource(uint8_t* value) {
    return getUEI8(sysINPUT_POWER_SOURCE, value);
}

aErr SystemClass::setInputPowerBehavior(uint8_t value) {
    return setUEI8(sysINPUT_POWER_BEHAVIOR, value);
}

aErr SystemClass::getInputPowerBehavior(uint8_t* value) {
    return getUEI8(sysINPUT_POWER_BEHAVIOR, value);
}

aErr SystemClass::getPowerLimit(uint32_t* value) {
    return getUEI32(sysPOWER_LIMIT, value);
}

// Only the maximum power limit is settable; getPowerLimit and getPowerLimitState only read.
aErr SystemClass::setPowerLimitMax(uint32_t value) {
    return setUEI32(sysPOWER_LIMIT_MAX, value);
}

aErr SystemClass::getPowerLimitMax(uint32_t* value) {
    return getUEI32(sysPOWER_LIMIT_MAX, value);
}

aErr SystemClass::getPowerLimitState(uint32_t* value) {
    return getUEI32(sysPOWER_LIMIT_STATE, value);
}

aErr SystemClass::resetDeviceToFactoryDefaults() {
    return callUEI(sysFACTORY_RESET);
}

aErr SystemClass::setLinkInterface(uint8_t value) {
    return setUEI8(sysLINK_INTERFACE, value);
}

aErr SystemClass::getLinkInterface(uint8_t* value) {
    return getUEI8(sysLINK_INTERFACE, value);
}

aErr SystemClass::getHardwareVersion(uint32_t* value) {
    return getUEI32(sysHARDWARE_VERSION, value);
}

aErr SystemClass::getErrors(uint32_t* value) {
    return getUEI32(sysERRORS, value);
}

aErr SystemClass::setLEDMaxBrightness(uint8_t value) {
    return setUEI8(sysLED_MAX_BRIGHTNESS, value);
}

aErr SystemClass::getLEDMaxBrightness(uint8_t* value) {
    return getUEI8(sysLED_MAX_BRIGHTNESS, value);
}

aErr SystemClass::getBuild(uint32_t* value) {
    return getUEI32(sysBUILD, value);
}

aErr SystemClass::getProtocolFeatures(uint32_t* value) {
    return getUEI32(sysPROTOCOL_FEATURES, value);
}

// Values are sent as count * 4 raw bytes in host memory layout, with no byte swapping here. A null
// pointer passes only when count is 0.
aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* values, size_t count) {
    if (aMISUSE(count > 0 && !values)) return aErrParam;
    return setUEIBytes(sysINPUT_POWER_BEHAVIOR_CONFIG, reinterpret_cast<const uint8_t*>(values),
                       count * 4);
}

// capacity counts 32-bit values, so capacity * 4 is the byte room handed down. As the header says,
// a byte count that is no multiple of 4, such as 10, answers 1 with *count left at 10.
aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* values, size_t capacity, size_t* count) {
    if (aMISUSE(!values || !count)) return aErrParam;
    aErr err = getUEIBytes(sysINPUT_POWER_BEHAVIOR_CONFIG, reinterpret_cast<uint8_t*>(values),
                           capacity * 4, count);
    return err == aErrNone ? getUEIBytesCheck(count, 4) : err;
}

aErr SystemClass::setName(const uint8_t* name, size_t length) {
    return setUEIBytes(sysNAME, name, length);
}

// With a unit of 1 every byte count passes the check, and buffer is not terminated.
aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* length) {
    aErr err = getUEIBytes(sysNAME, buffer, capacity, length);
    return err == aErrNone ? getUEIBytesCheck(length, 1) : err;
}

} // namespace Pelmora::Corvane
