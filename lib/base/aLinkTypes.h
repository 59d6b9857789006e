// aLinkTypes - how a module is reached: the link types and the fixed link specifier
#pragma once

#include <cstdint>

// 127.0.0.1 in network byte order: the host's own interface, where a link is served
// and searched for unless a network interface is chosen.
constexpr uint32_t aLINK_LOOPBACK = 0x0100007Fu;

// How a module is reached.
typedef enum : uint32_t {
    INVALID = 0,
    USB = 1,
    TCPIP = 2,
    SERIAL = 3,
    ALOOM = 4,
    ALOOM_USB = 5,
    ALOOM_TCPIP = 6,
    ALOOM_SERIAL = 7,
} linkType;

// The fixed 128-byte link specifier. It travels unchanged inside network
// discovery replies, so its layout never changes; integers are little-endian.
typedef struct {
    uint32_t type;               // linkType
    uint32_t serialNumber;       // the module's serial number
    uint32_t module;             // address on its module network
    uint32_t router;             // address of the module routing for it
    uint32_t routerSerialNumber; // serial number of that router
    uint32_t model;              // model number
    union {
        struct {
            uint32_t usbId; // the serial number again
        } usb;
        struct {
            uint32_t ipAddress; // IPv4, network byte order
            uint32_t ipPort;    // TCP port in the low 16 bits
        } ip;
        struct {
            uint32_t baudRate;
            char portName[100]; // zero-terminated device path
        } serial;
        uint8_t raw[104];
    } t;
} linkSpec;

static_assert(sizeof(linkSpec) == 128, "linkSpec is a fixed wire record");

// Called once per module found. spec lives only for the call (copy what you keep);
// set *found to count the module as a match. Answer true to go on, false to stop.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* found, void* context);
