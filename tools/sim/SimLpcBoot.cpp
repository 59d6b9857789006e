// SimLpcBoot - the simulated LPC chips of a run, and the modules they come up as
#include "SimLpcBoot.h"

#include <cstdio>

#include "FirmwareStamp.h"

// Each configured chip is created, given the dump directory and a boot callback holding its own
// copy of the chip's config, then started. The first chip that fails to start ends the loop with
// its error. Chips started before it stay in chips, where stop and the destructor reach them.
std::string SimLpcBoot::start() {
    for (const auto& config : setup.lpcChips) {
        auto chip = std::make_unique<SimLpcChip>(config);
        chip->setDumpDir(setup.dumpDir);
        SimLpcConfig copy = config;
        chip->onBoot([this, copy](const std::vector<uint8_t>& flash) { booted(copy, flash); });
        std::string error = chip->start();
        if (!error.empty()) return error;
        chips.push_back(std::move(chip));
    }
    return {};
}

void SimLpcBoot::printReady() const {
    for (const auto& chip : chips)
        printf("corvane-sim ready lpc %s\n", chip->path().c_str());
}

void SimLpcBoot::reset() {
    for (auto& chip : chips) {
        chip->reset();
        printf("corvane-sim reset lpc %s\n", chip->path().c_str());
    }
    fflush(stdout);
}

void SimLpcBoot::stop() {
    // Chips are stopped first, which joins their threads, so no chip thread is still running when
    // the modules are stopped below.
    for (auto& chip : chips)
        chip->stop();
    std::lock_guard<std::mutex> hold(mutex);
    for (auto& m : modules)
        m->stop();
}

// A flash with no firmware stamp, or a chip configured with module serial 0, brings up nothing.
// Otherwise one Simulator is made for one module with the stamp's version and build, listening on
// TCP at the run's bind address. If it fails to start, only a message is printed. The mutex guards
// modules because this runs on the chip's thread while stop may run on another.
void SimLpcBoot::booted(const SimLpcConfig& config, const std::vector<uint8_t>& flash) {
    auto stamp = FirmwareStamp_Find(flash.data(), flash.size());
    if (!stamp || config.moduleSerial == 0) return;
    SimModuleConfig m;
    m.serial = config.moduleSerial;
    m.model = config.moduleModel;
    m.version = stamp->packedVersion;
    m.build = stamp->build;
    auto sim = std::make_unique<Simulator>();
    sim->listenTcp(sim->add(m), setup.bind, 0);
    if (!setup.discovery.empty()) sim->setDiscovery(setup.discovery);
    std::string error = sim->start();
    if (!error.empty()) {
        fprintf(stderr, "corvane-sim: the recovered module cannot start: %s\n", error.c_str());
        return;
    }
    for (const auto& e : sim->endpoints())
        if (e.kind == "tcp") printf("corvane-sim booted tcp %08X %s\n", e.serial, e.where.c_str());
    fflush(stdout);
    std::lock_guard<std::mutex> hold(mutex);
    modules.push_back(std::move(sim));
}
