// aServerIntake - what the link server makes of its clients' frames, apart from any socket:
// stream subscriptions, set-bytes runs collected whole, force-route packets dropped
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

using aServerBytes = std::vector<uint8_t>;

// UEI packets that may pass before a run left unfinished is forgotten.
constexpr int kServerPoolTimeToLive = 2000;

// Clients are named by their routing identity. Used by one thread at a time.
class aServerIntake {
  public:
    // Takes one frame a client sent and answers the packet images to write to the module
    // for it now, in order: none for a frame that is dropped or a run still being collected,
    // the whole run once its last packet came.
    std::vector<aServerBytes> take(const std::string& client, const uint8_t* frame, size_t size);
    // The clients that asked for the module's stream, each once.
    const std::vector<std::string>& subscribers() const { return subscribed; }
    // Forgets the client's subscription and unfinished run.
    void drop(const std::string& client);

  private:
    // The packets of one client's set-bytes run, collected until its last one.
    struct Pool {
        std::string client;
        std::vector<aServerBytes> packets;
        uint8_t lastSequence = 0;
        int timeToLive = kServerPoolTimeToLive;
    };
    bool takeSetBytes(const std::string& client, const aServerBytes& image,
                      std::vector<aServerBytes>* out);

    std::vector<std::string> subscribed;
    std::list<Pool> pools;
};
