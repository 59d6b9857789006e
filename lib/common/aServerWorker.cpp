// aServerWorker - the link server's one task: takes each client's request from the frontend,
// exchanges it with the module and sends the client its replies; passes the stream on to
// subscribers
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "aNet.h"
#include "aServerInternal.h"

namespace {

using Clock = std::chrono::steady_clock;

class Worker {
  public:
    Worker(aServer* server, zsock_t* pipe) : s(server), pipe(pipe) {}

    void run() {
        zpoller_t* poller = zpoller_new(pipe, s->frontend, s->streamWorker, s->monitor, nullptr);
        if (poller && s->beaconMode) zpoller_add(poller, s->discovery);
        // An interrupt is the process's business; the server keeps serving until destroyed.
        if (poller) zpoller_set_nonstop(poller, true);
        zsock_signal(pipe, 0);
        running = poller != nullptr;
        while (running) {
            void* which = zpoller_wait(poller, turns.empty() ? kServerPollMs : 0);
            if (publishing &&
                Clock::now() - publishedAt >= std::chrono::milliseconds(kServerPublishMs)) {
                zstr_sendx(s->discovery, "SILENCE", nullptr);
                publishing = false;
            }
            if (which == pipe)
                fromPipe();
            else if (which == s->frontend)
                fromClients();
            else if (which == s->streamWorker)
                fromStream();
            else if (which == s->monitor)
                fromMonitor();
            else if (which && which == s->discovery)
                fromBeacon();
            if (running) serveNext();
        }
        zpoller_destroy(&poller);
    }

  private:
    // Sends [identity, frame] without waiting; a client that has gone or cannot keep up
    // loses the frame. Answers false when the client is no longer connected.
    bool sendTo(const std::string& client, zframe_t* frame) {
        zframe_t* id = zframe_new(client.data(), client.size());
        zframe_t* copy = zframe_dup(frame);
        if (zframe_send(&id, s->frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) != 0) {
            zframe_destroy(&id);
            zframe_destroy(&copy);
            return zmq_errno() != EHOSTUNREACH;
        }
        if (zframe_send(&copy, s->frontend, ZFRAME_DONTWAIT) != 0) zframe_destroy(&copy);
        return true;
    }

    static std::string key(zframe_t* identity) {
        return std::string(reinterpret_cast<const char*>(zframe_data(identity)),
                           zframe_size(identity));
    }

    // A flush forgets the request being served: its replies go to nobody. Anything else
    // on the pipe is the order to end.
    void fromPipe() {
        zmsg_t* msg = zmsg_recv(pipe);
        zframe_t* first = msg ? zmsg_first(msg) : nullptr;
        bool flush = first && zmsg_size(msg) == 1 && zframe_size(first) == 8 &&
                     zframe_data(first)[0] == SERVER_SIGNAL_FLUSH;
        zmsg_destroy(&msg);
        if (flush)
            forgotten = true;
        else
            running = false;
    }

    // Between slices of a wait for the module: stream frames go on, and the owner's orders
    // are heard. Answers false when the wait must end.
    bool between() {
        while (zsock_events(s->streamWorker) & ZMQ_POLLIN)
            fromStream();
        if (zsock_events(s->frontend) & ZMQ_POLLIN) fromClients();
        if (zsock_events(pipe) & ZMQ_POLLIN) fromPipe();
        return running;
    }

    // One request at a time: while the module is asked, the other clients' requests wait in
    // their queues here, and they take turns, one request from each client.
    // The process that owns the server uses the device link directly meanwhile: each
    // exchange waits for the turn, which the owner's outstanding request holds.
    void serve(const std::string& client, const std::vector<aServerBytes>& packets) {
        forgotten = false;
        aErr turn = aErrTimeout;
        while ((turn = aLink_BeginServerTurn(s->device, kServerReplySliceMs)) == aErrTimeout &&
               between()) {
        }
        if (turn != aErrNone) return;
        std::vector<aServerBytes> replies;
        aServer_Exchange(
            s, packets, [this] { return between(); }, &replies);
        aLink_EndServerTurn(s->device);
        bool here = true;
        for (size_t i = 0; i < replies.size() && here && !forgotten; i++) {
            zframe_t* f = zframe_new(replies[i].data(), replies[i].size());
            here = sendTo(client, f);
            zframe_destroy(&f);
        }
        if (!here) forget(client);
    }

    // The clients with requests waiting take turns, one request each.
    void serveNext() {
        if (turns.empty()) return;
        std::string client = std::move(turns.front());
        turns.pop_front();
        auto queue = pending.find(client);
        if (queue == pending.end()) return;
        std::vector<aServerBytes> request = std::move(queue->second.front());
        queue->second.pop_front();
        if (queue->second.empty()) pending.erase(queue);
        serve(client, request);
        // Whoever asked meanwhile goes before this client's next request.
        if (zsock_events(s->frontend) & ZMQ_POLLIN) fromClients();
        if (pending.count(client) && std::find(turns.begin(), turns.end(), client) == turns.end())
            turns.push_back(client);
    }

    void enqueue(const std::string& client, std::vector<aServerBytes>&& packets) {
        auto& queue = pending[client];
        if (queue.size() >= kServerPendingMax) return;
        if (queue.empty()) turns.push_back(client);
        queue.push_back(std::move(packets));
    }

    void forget(const std::string& client) {
        intake.drop(client);
        pending.erase(client);
        turns.erase(std::remove(turns.begin(), turns.end(), client), turns.end());
    }

    // Receives [identity, frame] and the descriptor of the connection it came on; further
    // parts are dropped. Answers false when nothing was waiting.
    bool receiveFromClient(zframe_t** identity, zframe_t** frame, int* fd) {
        void* socket = zsock_resolve(s->frontend);
        bool more = true;
        for (int part = 0; more; part++) {
            zmq_msg_t m;
            zmq_msg_init(&m);
            if (zmq_msg_recv(&m, socket, ZMQ_DONTWAIT) < 0) {
                zmq_msg_close(&m);
                return part > 0;
            }
            more = zmq_msg_more(&m) != 0;
            zframe_t** into = part == 0 ? identity : part == 1 ? frame : nullptr;
            if (into) *into = zframe_new(zmq_msg_data(&m), zmq_msg_size(&m));
            if (part == 1) *fd = zmq_msg_get(&m, ZMQ_SRCFD);
            zmq_msg_close(&m);
        }
        return true;
    }

    // Takes what the clients sent into their queues at once, even while a request is being
    // served: a ROUTER that reaches its receive limit for a client stops reading that
    // connection, its heartbeats go unanswered, and libzmq then aborts the process when it
    // restarts reading a connection its heartbeat timer has failed.
    void fromClients() {
        for (int taken = 0; taken < kServerIntakeBurst; taken++) {
            zframe_t* identity = nullptr;
            zframe_t* frame = nullptr;
            int fd = -1;
            bool received = receiveFromClient(&identity, &frame, &fd);
            if (identity && frame) {
                std::string client = key(identity);
                noteConnection(fd, client);
                std::vector<aServerBytes> packets =
                    intake.take(client, zframe_data(frame), zframe_size(frame));
                if (!packets.empty()) enqueue(client, std::move(packets));
            }
            zframe_destroy(&identity);
            zframe_destroy(&frame);
            if (!received) break;
        }
    }

    // Which client each connection carries, so that the end of a connection releases what its
    // client held. A descriptor is reused once its connection is closed, and its monitor event
    // may be read after the next connection's first message: a new client on a known
    // descriptor (or a known client on a new one) shows that the old connection has ended,
    // and the end event still to come for it is then owed, not acted on.
    void noteConnection(int fd, const std::string& client) {
        if (fd < 0) return;
        auto known = connectionOf.find(client);
        if (known != connectionOf.end() && known->second == fd) return;
        if (known != connectionOf.end()) {
            clientOn.erase(known->second);
            endsOwed[known->second]++;
        }
        auto previous = clientOn.find(fd);
        if (previous != clientOn.end()) {
            intake.drop(previous->second);
            connectionOf.erase(previous->second);
            endsOwed[fd]++;
        }
        clientOn[fd] = client;
        connectionOf[client] = fd;
    }

    void connectionEnded(int fd) {
        auto owed = endsOwed.find(fd);
        if (owed != endsOwed.end()) {
            if (--owed->second == 0) endsOwed.erase(owed);
            return;
        }
        auto on = clientOn.find(fd);
        if (on == clientOn.end()) return;
        intake.drop(on->second);
        connectionOf.erase(on->second);
        clientOn.erase(on);
    }

    void fromStream() {
        zframe_t* frame = zframe_recv(s->streamWorker);
        if (!frame) return;
        std::vector<std::string> gone;
        for (const std::string& client : intake.subscribers())
            if (!sendTo(client, frame)) gone.push_back(client);
        for (const std::string& client : gone)
            intake.drop(client);
        zframe_destroy(&frame);
    }

    void fromMonitor() {
        zmsg_t* msg = zmsg_recv(s->monitor);
        if (!msg) return;
        zframe_t* event = zmsg_first(msg);
        if (event && zframe_size(event) >= 6) {
            uint16_t kind = 0;
            uint32_t fd = 0;
            memcpy(&kind, zframe_data(event), sizeof kind);
            memcpy(&fd, zframe_data(event) + 2, sizeof fd);
            if (kind == ZMQ_EVENT_ACCEPTED) {
                std::string peer = aNet_PeerText(int(fd));
                if (peer.empty()) peer = "unknown";
                peers[fd] = peer;
                aServer_NotifyClient(true, peer.c_str());
            } else if (kind == ZMQ_EVENT_DISCONNECTED) {
                auto it = peers.find(fd);
                std::string peer = it == peers.end() ? "unknown" : it->second;
                if (it != peers.end()) peers.erase(it);
                connectionEnded(int(fd));
                aServer_NotifyClient(false, peer.c_str());
            }
        }
        zmsg_destroy(&msg);
    }

    void fromBeacon() {
        char* sender = zstr_recv(s->discovery);
        zframe_t* content = sender ? zframe_recv(s->discovery) : nullptr;
        bool request =
            content && aServer_IsBeaconRequest(zframe_data(content), zframe_size(content));
        if (request && s->model != 0 && !publishing) {
            linkSpec spec = aServer_Spec(s);
            zsock_send(s->discovery, "sbi", "PUBLISH", &spec, sizeof spec, kServerBeaconIntervalMs);
            publishedAt = Clock::now();
            publishing = true;
        }
        zstr_free(&sender);
        zframe_destroy(&content);
    }

    aServer* s;
    zsock_t* pipe;
    bool running = false;
    bool forgotten = false; // a flush came while the request was served
    aServerIntake intake;
    // Each client's requests not yet served, and the clients in the order of their turns.
    std::map<std::string, std::deque<std::vector<aServerBytes>>> pending;
    std::deque<std::string> turns;
    std::map<uint32_t, std::string> peers;
    std::map<int, std::string> clientOn;     // the client each connection carries, by descriptor
    std::map<std::string, int> connectionOf; // and back
    std::map<int, int> endsOwed; // end events still to come for connections known to be over
    bool publishing = false;
    Clock::time_point publishedAt;
};

} // namespace

void aServer_WorkerTask(zsock_t* pipe, void* server) {
    Worker worker(static_cast<aServer*>(server), pipe);
    worker.run();
}
