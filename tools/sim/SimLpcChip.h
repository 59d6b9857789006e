// SimLpcChip - an LPC17xx ROM bootloader (ISP over UART) on a pseudo-terminal
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the chip is and how it misbehaves. Counters count down as a fault fires.
struct SimLpcConfig {
    uint32_t id[4] = {0x1A2B3C4D, 0x00112233, 0x44556677, 0x8899AABB}; // device serial (N)
    uint32_t partId = 0x26113F37;                                      // J; an LPC1769
    uint8_t bootMajor = 4;                                             // K
    uint8_t bootMinor = 1;
    uint32_t baud = 115200; // line rate bytes are paced at (10 bits each); 0 unpaced
    // Flash timing, the datasheet's typical values by default: erasing one sector and
    // programming 256 bytes. The status of E and C comes once the work is done.
    uint32_t eraseUsPerSector = 100000;
    uint32_t programUsPer256 = 1000;
    // Kinder than the silicon, for nothing but old scripts: a '?' on an idle command line
    // restarts the handshake. A real chip takes it as a command character and needs a
    // reset (SimLpcChip::reset) to synchronise again.
    bool resync = false;
    uint32_t moduleSerial = 0; // after G with a stamped image, a module on TCP/IP...
    uint8_t moduleModel = 19;  // ...of this serial number and model; 0: none
    // The flash holds this file's bytes at start (a dead firmware, say); erased without.
    std::string flashImage;
    // Faults.
    bool silent = false; // never answers anything
    int resendAt = 0;    // the Nth checksum of a RAM write (from 1) is answered
    int resends = 1;     // RESEND, and so are the next resends - 1
    std::string refuse;  // command letters answered PARAM_ERROR
    // Code read protection level 2: the flash holds its word at start. The chip reads it
    // at reset, so an erase lifts it only from the next reset on.
    bool crp = false;
    bool noise = false;       // sends line ends for ever, as a board held in reset may
    uint64_t silentAfter = 0; // goes silent once this many bytes arrived; 0 never
};

// Sets one chip key ("id", "baud", "resend-at", ...); the error text or "".
std::string SimLpc_Option(SimLpcConfig& c, const std::string& key, const std::string& value);

// The chip runs on its own thread from start to stop. It holds 512 KiB of flash (sectors
// 0-15 of 4 KiB, 16-29 of 32 KiB, erased to 0xFF) and two 32 KiB RAM banks at
// 0x10000000 and 0x2007C000. Programming flash clears bits only, as real flash does.
class SimLpcChip {
  public:
    explicit SimLpcChip(const SimLpcConfig& config);
    ~SimLpcChip();
    SimLpcChip(const SimLpcChip&) = delete;
    SimLpcChip& operator=(const SimLpcChip&) = delete;

    // Opens the pseudo-terminal and starts serving; the error text, empty on success.
    std::string start();
    void stop();
    const std::string& path() const { return ptyPath; }

    // After G the flash is written to DIR/lpc-W0W1W2W3-flash.bin.
    void setDumpDir(const std::string& dir) { dumpDir = dir; }
    // Called on the chip's thread after G, with the flash as it boots.
    void onBoot(std::function<void(const std::vector<uint8_t>&)> fn) { booted = std::move(fn); }

    // A copy of the flash now.
    std::vector<uint8_t> flash();
    // Times the chip was started with G.
    int boots();
    // The reset line: the chip restarts its bootloader (autobaud, echo on, locked) and
    // reads its code read protection from flash again.
    void reset();

  private:
    enum class State { Autobaud, SyncLine, Crystal, Command, WriteData, ReadAck, Booted };

    void loop();
    void doReset();
    void receive(uint8_t byte, uint32_t lineRate);
    void line(const std::string& text);
    void command(const std::string& text);
    void writeData(const std::string& text);
    void sendReadLines();
    void reply(const std::string& text);
    void busy(uint64_t us);
    void status(int code) { reply(std::to_string(code) + "\r\n"); }
    void boot();
    uint8_t* ram(uint32_t address, uint32_t count);
    uint8_t* memory(uint32_t address, uint32_t count);
    bool prepared(uint32_t first, uint32_t last) const;
    int doPrepare(uint32_t first, uint32_t last, bool erase);
    int doCopy(uint32_t flash, uint32_t ramAddress, uint32_t count);
    int doCompare(uint32_t a, uint32_t b, uint32_t count, std::string& extra);

    SimLpcConfig config;
    std::string ptyPath, dumpDir;
    std::function<void(const std::vector<uint8_t>&)> booted;
    int master = -1, slaveHold = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> running{false};
    std::atomic<bool> resetRequested{false};
    std::thread thread;
    std::mutex mutex; // guards the memories and counters tests read

    // Chip state, touched on the chip's thread (and under mutex where tests read it).
    State state = State::Autobaud;
    bool echo = true, unlocked = false, crp = false;
    uint32_t baud = 0;
    uint32_t nextBaud = 0;  // takes effect once the B reply is out
    uint32_t lineRate = 0;  // the host's rate the chip autobauded to; 0 before
    uint64_t busyUntil = 0; // an erase or copy in progress: input waits until then
    std::string pending;    // the line received so far
    std::vector<uint8_t> flashBytes, sram, ahbRam;
    bool preparedSector[30] = {};
    uint64_t received = 0;
    int checksums = 0, bootCount = 0;
    // An open RAM write or read: address, count, position, last checkpoint, lines.
    uint32_t xferAddress = 0, xferCount = 0, xferPos = 0, xferCheckpoint = 0, xferLines = 0;
    std::vector<uint8_t> xferBuffer;

    // Pacing: input bytes become visible to the chip and output bytes leave one byte
    // time apart, each direction on its own clock, like a full-duplex UART.
    struct Timed {
        uint64_t dueUs;
        uint8_t byte;
        uint32_t rate; // the host's line rate when it sent the byte; 0 unknown
    };
    std::deque<Timed> in, out;
    uint64_t inClock = 0, outClock = 0;
};
