// Serial_SDPLoader - the serial download protocol over a UART (POSIX serial port)
#pragma once

#include <chrono>
#include <string>

#include "SDPLoader.h"
#include "aStream.h"

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    static constexpr uint32_t kBaud = 115200;
    // A write goes to the port in pieces this large, each bounded by its own time on the
    // wire, so a line that stops taking bytes fails within a piece's time, not the whole
    // write's.
    static constexpr size_t kWritePiece = 1024;
    static constexpr size_t kCommandBytes = 16;
    // What one readData takes at most: far more than any answer of the ROM, so a line
    // that keeps talking ends the read.
    static constexpr size_t kMaxRead = 4096;
    // An answer: the HAB mode and one word. A line quiet this long after it has one is
    // done speaking (some 50 characters' time at 115200 baud).
    static constexpr size_t kAnswerBytes = 8;
    static constexpr int kQuietMs = 2;

    // The path is copied: a caller's temporary text may go before the port does.
    explicit Serial_SDPLoader(const char* port) : path(port ? port : "") {}
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    // Bytes an earlier client (another ROM's handshake tried first) left on the line: the
    // ROM holds them as the start of a 16-byte command, so init completes that command
    // with zeros, which the ROM discards as unknown, and every later one is framed right.
    void strayBytes(uint64_t count) { stray = count; }

    bool init() override;
    // Drops the report id: it has no meaning on a UART.
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    ssize_t readData(std::vector<uint8_t>& reply, uint32_t waitMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index,
                           uint32_t& value) override;

  private:
    std::chrono::steady_clock::time_point lineIdleAt{}; // when the last byte written has left
    uint64_t stray = 0;
    std::string path;
    aStreamRef stream = nullptr; // the serial transport's stream while open
};
