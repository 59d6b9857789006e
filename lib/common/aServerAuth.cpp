// aServerAuth - the process's ZeroMQ authentication handler: admits to each
// authenticating server only the client keys it was given
#include <czmq.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "aServerInternal.h"

namespace {

constexpr size_t kKeyBytes = 32;

std::mutex gLock;
zactor_t* gHandler = nullptr;
std::atomic<bool> gHandlerBound{false};
std::map<std::string, std::set<std::string>> gAllowed; // by the servers' domains

bool admits(const std::string& domain, zframe_t* key) {
    if (!key || zframe_size(key) != kKeyBytes) return false;
    char text[aCURVE_KEY_TEXT] = {};
    zmq_z85_encode(text, zframe_data(key), kKeyBytes);
    std::lock_guard<std::mutex> g(gLock);
    auto it = gAllowed.find(domain);
    return it != gAllowed.end() && it->second.count(text) > 0;
}

// Answers each handshake's request: version, request id, domain, address, identity,
// mechanism and, for CURVE, the client's public key.
void answer(zsock_t* handler) {
    zmsg_t* request = zmsg_recv(handler);
    if (!request) return;
    char* version = zmsg_popstr(request);
    zframe_t* id = zmsg_pop(request);
    char* domain = zmsg_popstr(request);
    zframe_t* address = zmsg_pop(request);
    zframe_t* identity = zmsg_pop(request);
    char* mechanism = zmsg_popstr(request);
    zframe_t* key = zmsg_pop(request);
    bool ok = version && domain && mechanism && streq(version, "1.0") &&
              streq(mechanism, "CURVE") && admits(domain, key);
    zmsg_t* reply = zmsg_new();
    if (reply) {
        zmsg_addstr(reply, "1.0");
        if (id)
            zmsg_append(reply, &id);
        else
            zmsg_addstr(reply, "");
        zmsg_addstr(reply, ok ? "200" : "400");
        zmsg_addstr(reply, ok ? "OK" : "not admitted");
        zmsg_addstr(reply, "");
        zmsg_addmem(reply, nullptr, 0);
        if (zmsg_send(&reply, handler) != 0) zmsg_destroy(&reply);
    }
    zstr_free(&version);
    zstr_free(&domain);
    zstr_free(&mechanism);
    zframe_destroy(&id);
    zframe_destroy(&address);
    zframe_destroy(&identity);
    zframe_destroy(&key);
    zmsg_destroy(&request);
}

void handlerTask(zsock_t* pipe, void*) {
    // The endpoint ZeroMQ asks for every handshake of a socket with a domain set.
    zsock_t* handler = zsock_new_rep("@inproc://zeromq.zap.01");
    zpoller_t* poller = handler ? zpoller_new(pipe, handler, nullptr) : nullptr;
    if (poller) zpoller_set_nonstop(poller, true);
    gHandlerBound = poller != nullptr;
    zsock_signal(pipe, 0);
    while (poller) {
        void* which = zpoller_wait(poller, -1);
        if (which == pipe) break;
        if (which == handler) answer(handler);
    }
    zpoller_destroy(&poller);
    zsock_destroy(&handler);
}

} // namespace

bool aServer_Admit(const std::string& domain, const std::vector<std::string>& keys) {
    std::lock_guard<std::mutex> g(gLock);
    if (!gHandler) {
        gHandler = zactor_new(handlerTask, nullptr);
        // Another handler holds the endpoint: the task has ended already.
        if (gHandler && !gHandlerBound) zactor_destroy(&gHandler);
    }
    if (!gHandler) return false;
    gAllowed[domain].insert(keys.begin(), keys.end());
    return true;
}

void aServer_Dismiss(const std::string& domain) {
    zactor_t* gone = nullptr;
    {
        std::lock_guard<std::mutex> g(gLock);
        if (gAllowed.erase(domain) == 0) return;
        if (gAllowed.empty()) {
            gone = gHandler;
            gHandler = nullptr;
        }
    }
    zactor_destroy(&gone);
}
