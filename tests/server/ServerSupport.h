// ServerSupport - a private network for the server suite, and raw ZeroMQ clients for the tests
#pragma once

#include <gtest/gtest.h>

#include <czmq.h>

#include <chrono>
#include <string>
#include <vector>

#include "ScriptedModule.h"
#include "aLink.h"
#include "aLinkShare.h"
#include "aServer.h"

namespace serversupport {

using testsupport::Bytes;
using Clock = std::chrono::steady_clock;

// True when the whole test process lives in a network namespace of its own (set up once,
// before any thread or socket exists), so loopback discovery and beacons never meet
// another run's. Tests skip when it could not be made.
bool PrivateNetwork();

#define REQUIRE_PRIVATE_NETWORK()                                                                  \
    if (!serversupport::PrivateNetwork()) GTEST_SKIP() << "no private network namespace"

// A raw client of a server's frontend: one frame per packet image.
class RawClient {
  public:
    // identity, when given, is the routing identity the client presents to the server.
    explicit RawClient(uint16_t port, const std::string& identity = "");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const Bytes& image);
    // The next frame, or empty after timeoutMs.
    Bytes receive(int timeoutMs = 3000);

  private:
    zsock_t* sock = nullptr;
};

// A served scripted module on TCP: the device link, a server on it and its client link.
struct ServedScripted {
    testsupport::ScriptedModule module{testsupport::ScriptedModule::Transport::Tcp, 4};
    aLinkRef device = 0;
    aLinkRef client = 0;
    uint16_t port = 0;
    ServedScripted();
    ~ServedScripted();
};

Bytes Image(uint8_t address, const Bytes& data);
// A UEI get of option of the system entity to the scripted module.
Bytes Get(uint8_t option);

} // namespace serversupport
