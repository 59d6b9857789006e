// aServerInternal - the link server's record, shared by its tasks
#pragma once

#include <czmq.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "aPacket.h"
#include "aServer.h"
#include "aDiscovery.h"
#include "aCurve.h"
#include "aServerIntake.h"

// Signal aServer_FlushFIFO sends on the worker's pipe.
#define SERVER_SIGNAL_FLUSH 5

constexpr size_t kServerStreamBufferSize = 4096;
// Past this fill the next stream packet might not fit: flush.
constexpr size_t kServerStreamFlushFill = kServerStreamBufferSize - aPACKET_MAX_IMAGE - 1;
constexpr int kServerPollMs = 1000;
constexpr int kServerReplyWaitMs = 2000;
constexpr int kServerReplySliceMs = 100;
constexpr int kServerPublishMs = 2000;
constexpr int kServerBeaconIntervalMs = 100;
// A remote client that vanished without closing is noticed by heartbeats: pinged every
// second, dropped after five without an answer.
constexpr int kServerHeartbeatMs = 1000;
constexpr int kServerClientFrameMax = 1024;
constexpr int kServerHeartbeatTimeoutMs = 5000;
// Requests a client may have waiting for the module; beyond them its requests are dropped,
// so a flood to a silent address costs other clients at most one wait each.
constexpr size_t kServerPendingMax = 64;
// Frames the worker takes from the frontend in one go before it serves a request.
constexpr int kServerIntakeBurst = 4096;

struct aServer {
    aLinkRef device = 0;
    uint32_t serial = 0;
    uint32_t advertisedType = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = true;
    uint32_t interfaceAddress = 0; // network byte order
    uint32_t beaconHost = 0;       // network byte order

    zactor_t* worker = nullptr;
    zactor_t* discovery = nullptr; // a beacon or the multicast responder
    bool beaconMode = false;

    zsock_t* frontend = nullptr; // ROUTER clients connect to; the worker's
    int frontendPort = -1;
    zsock_t* streamWorker = nullptr; // the worker's end of the stream channel
    zsock_t* streamDevice = nullptr; // the tap's end
    int streamChannel = -1;
    zsock_t* monitor = nullptr; // connection events of the frontend; the worker's

    // Set: clients authenticate with CURVE and only the admitted keys get in.
    bool curve = false;
    aCurveServerKeys keys;
    std::string domain; // this server's authentication domain

    // The tap's alone: it runs under the device link's tap lock.
    uint8_t streamBuffer[kServerStreamBufferSize] = {};
    uint16_t streamFill = 0;
    bool served = false; // the tap is on the device link and turns are taken
};

// The 128-byte record the server advertises.
linkSpec aServer_Spec(const aServer* server);

void aServer_WorkerTask(zsock_t* pipe, void* server);
// Writes a request's packets (one, or a whole set-bytes run) to the module and collects the
// replies to its last one. Between slices of the wait it calls between, and gives up when
// that answers false.
void aServer_Exchange(aServer* server, const std::vector<aServerBytes>& packets,
                      const std::function<bool()>& between, std::vector<aServerBytes>* replies);
void aServer_ResponderTask(zsock_t* pipe, void* server);
// Whether a datagram on the local discovery port, from that sender (an IPv4 address in
// network byte order, 0 for any other kind), asks for the server.
bool aServer_IsLocalRequest(const uint8_t* datagram, size_t length, uint32_t from);
// Whether a beacon's content asks servers to announce themselves.
bool aServer_IsBeaconRequest(const uint8_t* content, size_t length);
bool aServer_StreamFilter(const aPacket* packet, void* server);
// Lets the keys in through the frontends of the authentication domain (starting the
// process's handler if need be); false when no handler can run. Dismiss forgets them.
bool aServer_Admit(const std::string& domain, const std::vector<std::string>& keys);
void aServer_Dismiss(const std::string& domain);
// Passes a client coming or going to the process's observer, if any.
void aServer_NotifyClient(bool joined, const char* peer);
