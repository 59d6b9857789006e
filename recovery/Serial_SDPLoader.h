// Serial_SDPLoader - the serial download protocol over a UART (POSIX serial port)
#pragma once

#include <chrono>
#include <string>
#include <termios.h>

#include "SDPLoader.h"

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    static constexpr uint32_t kStallLimitMs = 2000; // a write that moves nothing this long fails
    static constexpr uint32_t kBaud = 115200;

    // The path is copied: a caller's temporary text may go before the port does.
    explicit Serial_SDPLoader(const char* path) { port.path = path ? path : ""; }
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool init() override;
    // Drops the report id: it has no meaning on a UART.
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    ssize_t readData(std::vector<uint8_t>& reply, uint32_t waitMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index,
                           uint32_t& value) override;

  private:
    bool drain();

    std::chrono::steady_clock::time_point lineIdleAt{}; // when the last byte written has left

    struct Port {
        int fd = -1;
        std::string path;
        termios settings{};
    } port;
};
