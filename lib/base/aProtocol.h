// aProtocol - the module protocol's numbers: commands, options, special addresses, USB identity
#pragma once

#include <cstdint>

// Every number the host and a module must agree on lives here, so the library, the
// engine and the simulator cannot drift apart. Tests write the bytes themselves.

// Commands: the first data byte of a packet.
enum : uint8_t {
    cmdHEARTBEAT = 0,
    cmdSYSTEM = 3, // the system entity's class
    cmdI2C = 8,    // the I2C entity's class
    cmdDEBUG = 23, // the module echoes what follows
    cmdINFO = 0x49,
    cmdSTORE = 92,
    cmdUPGRADE = 0x5F,
};

// Packet addresses that reach whichever module is at the other end of a link.
#define aLINK_MAGIC_ADDRESS 0xAD // zero-length packet: "which address are you?"
#define cmdFORCEROUTE 0xAF       // one data byte: 1 when a link starts, 0 when it stops

// Second byte of a module-information request.
enum : uint8_t {
    infoHAS_UEI = 1,
    infoCLASS_QUANTITY = 4,
    infoSUBCLASS_QUANTITY = 5,
    infoENTITY_GROUP = 6,
    infoBUILD = 0xFF,
};

// Second byte of a store request.
enum : uint8_t {
    storeSAVE = 0,
    storeRESET = 1,
    storeLOAD = 2,
};

// Second byte of an upgrade request.
enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
};

// The serial number a module's loader answers under when it comes back on its own.
constexpr uint32_t aPROTOCOL_LOADER_SERIAL = 0xDEADDEAD;

// Bit of the system entity's protocol features: the module takes pooled packets.
constexpr uint32_t aPROTOCOL_FEATURE_POOLED = 0x80000000u;

// Options of the system entity.
enum : uint8_t {
    sysMODULE = 1,
    sysROUTER = 2,
    sysHB_INTERVAL = 3,
    sysLED = 4,
    sysBOOT_SLOT = 6,
    sysVERSION = 7,
    sysMODEL = 8,
    sysSERIAL_NUMBER = 9,
    sysSAVE = 10,
    sysRESET = 11,
    sysINPUT_VOLTAGE = 12,
    sysHW_OFFSET = 13,
    sysBASE_ADDRESS = 14,
    sysSW_OFFSET = 15,
    sysROUTER_ADDRESS_SETTING = 16,
    sysROUTE_TO_ME = 20,
    sysINPUT_CURRENT = 21,
    sysUPTIME = 22,
    sysMAX_TEMPERATURE = 23,
    sysLOG_EVENTS = 24,
    sysUNREGULATED_VOLTAGE = 25,
    sysUNREGULATED_CURRENT = 26,
    sysTEMPERATURE = 27,
    sysMIN_TEMPERATURE = 28,
    sysINPUT_POWER_SOURCE = 29,
    sysINPUT_POWER_BEHAVIOR = 30,
    sysINPUT_POWER_BEHAVIOR_CONFIG = 31,
    sysNAME = 32,
    sysPOWER_LIMIT = 33,
    sysPOWER_LIMIT_MAX = 34,
    sysPOWER_LIMIT_STATE = 35,
    sysFACTORY_RESET = 37,
    sysLINK_INTERFACE = 38,
    sysHARDWARE_VERSION = 40,
    sysERRORS = 41,
    sysLED_MAX_BRIGHTNESS = 42,
    sysBUILD = 43,
    sysPROTOCOL_FEATURES = 45,
};

// UDP group and ports of the modules' own discovery service: a host multicasts its
// request to the group's request port and hears replies on the reply port.
#define aDISCOVERY_REQUEST_GROUP "232.2.2.2"
constexpr uint16_t aDISCOVERY_REQUEST_PORT = 9888;
constexpr uint16_t aDISCOVERY_REPLY_PORT = 9889;

// The maker's USB vendor id; a device carrying it with bit 15 of its product id clear
// is a module. The udev rule in packaging/ names the same value.
constexpr uint16_t aPROTOCOL_USB_VENDOR_ID = 0x3A7C;

// USB identity of the i.MX boot ROM's serial download mode (HID), where a module whose
// firmware no longer runs is reached for recovery.
constexpr uint16_t aPROTOCOL_IMX_ROM_VENDOR_ID = 0x1FC9;
constexpr uint16_t aPROTOCOL_IMX_ROM_PRODUCT_ID = 0x0130;

// Name of the kernel driver's device node for a serial number, without "/dev/": the
// prefix, then the serial number as eight upper-case hex digits.
#define aPROTOCOL_DRIVER_NODE_PREFIX "corvane."
#define aPROTOCOL_DRIVER_NODE_FORMAT aPROTOCOL_DRIVER_NODE_PREFIX "%08X"
