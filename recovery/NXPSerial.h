// NXPSerial - the LPC17xx ROM bootloader's in-system-programming protocol over a serial port
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aStream.h"

// One chip's ISP session. Not copyable; owns its port while connected. Every
// operation answers an aErr; a status other than success answers aErrParam, a stream
// fault its own error. Every wait on the port is bounded by a count of empty reads of
// about a millisecond each, so a silent chip or a vanished adapter ends the call.
class NXPSerialClass {
  public:
    static constexpr int MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz, announced as kHz
    static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
    static constexpr uint32_t LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000; // RAM staging buffer
    static constexpr uint32_t FLASH_END = 0x80000;        // first address past sector 29
    static constexpr uint32_t SECTOR_NONE = 30;
    // The chip's flash timing at its datasheet maximum: erasing one sector, programming
    // 256 bytes. An erase or copy status is awaited for the work these take.
    static constexpr uint32_t ERASE_MAX_MS_PER_SECTOR = 105;
    static constexpr uint32_t PROGRAM_MAX_US_PER_256 = 1050;

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens port at the first table rate not below baud (9600 above 230400).
    aErr Connect(const char* port, uint32_t baud);
    aErr Disconnect();

    // Autobaud and crystal handshake; the result of its last read. A chip that an earlier
    // run left in its command mode (it takes '?' as the start of a command) is found
    // there and taken as synchronised.
    aErr Sync();
    aErr Unlock();
    aErr Prepare(uint32_t start, uint32_t end);
    aErr Erase(uint32_t start, uint32_t end);
    // flashAddress a multiple of 256, length one of 256, 512, 1024, 4096.
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t length);
    // Compares count bytes (a multiple of 4) at two addresses; aErrParam on a mismatch.
    aErr Compare(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    // count a non-zero multiple of 4. Checksum retries are shared by the whole call.
    aErr Write(uint32_t ramAddress, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* data);
    aErr SetEcho(bool on);
    // Tells the chip a new rate; the local port keeps its own.
    aErr SetBaudRate(uint32_t rate);
    // Starts code at address; no status follows.
    aErr ExecuteFrom(uint32_t address);
    // Fills the four device identifier words (DeviceID()).
    aErr GetDeviceID();
    aErr GetPartNumber(int64_t* part);
    aErr GetBootLoaderVersion(uint8_t* major, uint8_t* minor);

    const uint32_t* DeviceID() const { return deviceId; }
    uint32_t BaudRate() const { return baudRate; }
    bool Echo() const { return echo; }
    // For a second session on a chip whose echo state the first one learnt.
    void AssumeEcho(bool on) { echo = on; }
    // Bytes written to the port since Connect.
    uint64_t BytesSent() const { return bytesSent; }

    // Status text for the number at the start of line.
    static const char* GetErrorText(const char* line);
    // The sector holding address, SECTOR_NONE outside flash.
    static uint32_t SectorFromAddress(uint32_t address);
    // n rounded up to a length CopyToFlash takes; n itself above 4096.
    static uint32_t CopyLength(uint32_t n);
    static uint32_t sum(const uint8_t* data, uint32_t length);
    // One line without its line end into out (room for 1 + 4 * ceil(length / 3) + 1
    // characters, NUL-terminated); answers the characters written.
    static uint32_t uuencode(const uint8_t* data, uint32_t length, char* out);
    // Decodes one line into out; answers the length its first character gives, 0 when
    // that exceeds outSize.
    static uint32_t uudecode(const char* line, uint8_t* out, uint32_t outSize);
    // Time for n + 2 characters of 9 bits at rate.
    static uint32_t WAIT_TIME_MS(uint32_t n, uint32_t rate) {
        return rate == 0 ? 1 : (n * 9000 + 18000) / rate + 1;
    }
    // The code of a whole status line ("<digits>\r\n", leading line ends allowed), or
    // -1 when the line is no status.
    static int ParseStatus(const char* line);

  private:
    aErr Send(const char* text, bool readEcho);
    aErr SendCommand(const char* text, uint32_t waitMs);
    // Sends a command and reads and judges its status line into line, waiting budgetMs
    // for it (and as long again for a late one, which is judged like any other).
    aErr Command(const char* text, char* line, size_t size, const char* who, uint32_t budgetMs = 0);
    // Drops what the port already holds (at most a bounded amount), so that nothing
    // stale is taken for the next command's answer.
    void Discard();
    // After a '?' that brought no handshake: whether the chip is in its command mode.
    bool InCommandMode(bool echoed);
    aErr GetEcho(const char* expected, uint32_t n, uint32_t* count);
    aErr GetLine(char* buffer, size_t size, uint32_t* count, uint32_t budget);
    aErr Response(char* buffer, size_t size, uint32_t* count, const char* expected, uint32_t n);
    // One byte within about a millisecond: aErrNone, aErrNotReady or the stream's error.
    aErr ReadByte(uint8_t* byte);
    aErr WriteLines(const uint8_t* data, uint32_t from, uint32_t to);
    void Dump(const char* what, const char* text, size_t length);

    aStreamRef stream = nullptr;
    bool echo = true;
    uint32_t baudRate = 0;
    char portName[2048] = {0};
    uint32_t deviceId[4] = {0, 0, 0, 0};
    uint64_t bytesSent = 0;
};
