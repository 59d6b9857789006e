// SimLpcBoot - the simulated LPC chips of a run, and the modules they come up as
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimConfig.h"
#include "SimLpcChip.h"
#include "Simulator.h"

// Starts one chip per configured LPC chip. A chip started with G whose flash carries a
// firmware stamp comes up as a module on TCP/IP (the configured module serial number and
// model, the stamped version and build) on the run's bind address, answering discovery
// when the run does; its line "corvane-sim booted tcp SERIAL ADDR:PORT" follows.
class SimLpcBoot {
  public:
    explicit SimLpcBoot(const SimSetup& setup) : setup(setup) {}
    ~SimLpcBoot() { stop(); }
    SimLpcBoot(const SimLpcBoot&) = delete;
    SimLpcBoot& operator=(const SimLpcBoot&) = delete;

    // The error text, empty on success.
    std::string start();
    void printReady() const;
    // Resets every chip, as its reset line would; "corvane-sim reset lpc PTYPATH" follows
    // each once the chip waits for its handshake again.
    void reset();
    void stop();

  private:
    void booted(const SimLpcConfig& config, const std::vector<uint8_t>& flash);

    const SimSetup& setup;
    std::vector<std::unique_ptr<SimLpcChip>> chips;
    std::mutex mutex;
    std::vector<std::unique_ptr<Simulator>> modules; // one per boot with a stamp
};
