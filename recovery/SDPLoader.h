// SDPLoader - the i.MX ROM's serial download protocol: put a loader into RAM and start it
#pragma once

#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

#include "aError.h"

// One way to the chip's ROM. Commands arrive as 17 bytes (report id 1 and the 16-byte
// command), data as report id 2 and up to 1024 bytes; each transport sends them the way
// its wire wants and reads the ROM's answers back.
class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() = default;
    // Opens the transport; false when the chip cannot be reached that way.
    virtual bool init() = 0;
    // Bytes written, negative on failure.
    virtual ssize_t writeData(const std::vector<uint8_t>& bytes) = 0;
    // Appends what the chip says within waitMs; the count appended, negative on failure.
    virtual ssize_t readData(std::vector<uint8_t>& reply, uint32_t waitMs) = 0;
    // ORs answer word index of a reply into value; false when the reply holds none.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index,
                                   uint32_t& value) = 0;
};

class SDPLoader {
  public:
    // writeLoader and getFingerprint results.
    enum Result {
        Success = 0,
        NoAnswer = 2,      // the chip does not answer
        SpokeEarly = 3,    // the chip sent something during the data phase
        NotCompleted = 4,  // the chip did not report completion
        RegisterFailed = 7 // a register reply could not be read
    };
    static constexpr uint32_t kWriteComplete = 0x88888888;
    static constexpr uint32_t kAcknowledge = 0xF0F0F0F0;
    static constexpr size_t kDataPiece = 1024;
    static constexpr int kLivenessAttempts = 5;
    static constexpr uint32_t kReplyWaitMs = 100;
    static constexpr uint32_t kFuseLow = 0x401F4410, kFuseHigh = 0x401F4420;

    SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership; false for null or when a transport is already set.
    bool setLoader(SDPLoader_Interface* transport);
    // 1 without a transport, aErrIO when it cannot be opened, aErrNone otherwise.
    aErr init();
    int writeLoader(const std::vector<uint8_t>& data, uint32_t address);
    void startLoader(uint32_t address);
    // ORs the chip's fuse identifier into id (clear it first).
    int getFingerprint(uint64_t& id);

    // The commands as sent: report id 1, then the 16-byte command.
    static std::vector<uint8_t> errorStatusCommand();
    static std::vector<uint8_t> writeFileCommand(uint32_t address, uint32_t count);
    static std::vector<uint8_t> jumpCommand(uint32_t address);
    static std::vector<uint8_t> readRegisterCommand(uint32_t address);

  private:
    bool _isConnectionAlive();
    bool _expectResponse(const std::vector<uint8_t>& reply);
    bool _expectAck(const std::vector<uint8_t>& reply);
    bool _readRegister(uint32_t address, uint32_t& value);
    ssize_t _send(const std::vector<uint8_t>& bytes);
    ssize_t _receive(std::vector<uint8_t>& reply, uint32_t waitMs);

    std::unique_ptr<SDPLoader_Interface> transport;
};

// The hex dump every buffer sent and received gets in the diagnostic log.
void SDPLoader_Dump(const uint8_t* bytes, size_t length);
