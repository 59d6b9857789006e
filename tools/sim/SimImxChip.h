// SimImxChip - a simulated i.MX chip: the ROM's serial download protocol over emulated
// USB HID and on a pseudo-terminal, and the recovery loader it starts on emulated USB
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Simulator.h"

enum class SimImxFault {
    None,
    Silent,      // the ROM never answers
    EarlyAnswer, // the ROM answers after the first data report of a write
    NoComplete,  // a write never reports completion
    NoEnumerate, // the loader never comes up on USB
    Chatty,      // the ROM sends its HAB mode for ever, asked or not
    OtherLoader, // once the identifier was read, another board's loader answers in its place
};

struct SimImxConfig {
    bool hid = true;  // on emulated USB HID (vendor 0x1FC9, product 0x0130)
    bool pty = false; // on a pseudo-terminal (UART framing)
    uint32_t fuses[2] = {0x0A1B2C3D, 0x4E5F6071}; // the identifier registers
    uint32_t baud = 0;     // the pty is read at this line rate (10 bits a byte); 0 unpaced
    uint32_t bootMs = 100; // from the jump until the loader shows up on USB
    SimImxFault fault = SimImxFault::None;
};

// What the ROM went through; read with SimImxChip::seen().
struct SimImxLog {
    std::vector<std::vector<uint8_t>> commands;      // every 16-byte command, in order
    std::vector<size_t> dataPieces;                  // payload bytes of each data report / run
    std::map<uint32_t, std::vector<uint8_t>> memory; // what write file put where
    uint32_t jumpedTo = 0;
    bool jumped = false;
};

// The chip runs the ROM until a jump; then the recovery loader is the simulator module
// given here (put on USB with attachUsbLater), which leaves its loader after REBOOT and
// answers under its own serial number with the image it received.
class SimImxChip : public SimAttachment {
  public:
    SimImxChip(SimModule& loader, const SimImxConfig& config);
    ~SimImxChip() override;

    std::string start(Simulator& sim) override;
    void stop() override;
    std::vector<SimEndpointInfo> endpoints() const override;

    std::string ptyPath() const { return path; }
    SimImxLog seen() const;
    // Waits until the ROM jumped; false after the time-out.
    bool awaitJump(int timeoutMs) const;

    struct Hid;
    // The protocol steps, the same on both wires; the answer goes back the same way.
    void command(const uint8_t* bytes, bool viaHid);
    // Takes data bytes of a running write; the count taken.
    size_t data(const uint8_t* bytes, size_t length, bool viaHid);
    bool inData() const;

  private:
    void serve();
    void answer(const std::vector<uint8_t>& payload, bool viaHid);
    void boot();
    void associate();
    void watchReset();

    SimModule& loader;
    SimImxConfig cfg;
    Simulator* sim = nullptr;
    std::string path, usbRoot;
    int master = -1, slaveHold = -1;
    int wake[2] = {-1, -1};
    std::unique_ptr<Hid> hid;
    std::vector<std::unique_ptr<Hid>> oldHids; // earlier ROM devices: their handlers stay
    void* testbed = nullptr;                   // the UMockdevTestbed
    int resetsSeen = 0;                        // serving thread only
    bool booted = false;                       // serving thread only: the loader is up
    std::thread thread;
    std::atomic<bool> running{false};
    bool trace = false; // every command on standard error

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    SimImxLog log;
    uint32_t writeAddress = 0, writeLeft = 0;
    bool writing = false, answeredEarly = false;
    uint64_t bootAtUs = 0;                   // the loader comes up then; 0 for no pending boot
    std::vector<std::vector<uint8_t>> toPty; // UART answers waiting to leave
};

// A chip as configured ("imx", "imx-id", ... keys of a module).
struct SimImxSetup {
    bool enabled = false;
    SimImxConfig chip;
    uint32_t identifier[4] = {0x0A1B2C3D, 0x4E5F6071, 0x8293A4B5, 0xC6D7E8F9};
    bool ownSerial = false; // the loader answers under the module's serial, not 0xDEADDEAD
};

// Sets one "imx..." key; the error text or "".
std::string SimImx_Option(SimImxSetup& setup, const std::string& key, const std::string& value);
// Makes the module the chip's recovery loader (before it is added to the simulator).
void SimImx_Prepare(const SimImxSetup& setup, SimModuleConfig& module);
// Puts the chip beside its loader module in the simulator.
void SimImx_Attach(const SimImxSetup& setup, Simulator& sim, SimModule& module);
