// update-server - serves firmware from a folder of BIRD files to the Updater
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <string>

#include "FirmwareFolder.h"
#include "UpdateService.h"

namespace {

const char kUsage[] =
    "Usage: update-server --root DIR [--bind ADDR] [--port N] [--cert FILE --key FILE]\n"
    "                     [--damage signature|version|table]\n"
    "\n"
    "Serves the firmware in DIR to the Updater (-u ADDR:PORT, or --https with a\n"
    "certificate). Binds 127.0.0.1 and a free port unless told otherwise, and prints\n"
    "  update-server ready URL\n"
    "on standard output once it accepts requests. Each request is logged on standard\n"
    "error. Stops on SIGINT or SIGTERM.\n"
    "\n"
    "Folder layout (each part optional):\n"
    "  DIR/SERIAL/*.bird     builds for the module with that serial number (8 hex digits)\n"
    "  DIR/SERIAL/current    build number to offer as current (default: latest version)\n"
    "  DIR/SERIAL/firmware   firmware identifier sent with the current build\n"
    "  DIR/any/...           the same for modules without a folder of their own\n"
    "  DIR/DEADDEAD/*.bird   the default i.MX recovery image (serial number 0xDEADDEAD)\n"
    "  DIR/recovery/W0-W1-W2-W3\n"
    "                        for a chip fingerprint: line 1 serial number (hex),\n"
    "                        line 2 build number\n"
    "Build numbers and versions are read from each file's info block.\n"
    "\n"
    "--damage sends every BIRD file damaged, to try a client against it (the folder\n"
    "is left alone): signature \"BIRD\" instead of \"bird\", version bytes 00 00, or\n"
    "table, the last block's length running past the end of the body.\n";

struct Options {
    std::string root, bind = "127.0.0.1", cert, key;
    int port = 0;
    ServedDamage damage = ServedDamage::None;
};

// Each option takes the next argument as its value. A missing value or any unknown argument fails
// the whole parse, and main answers that with the usage text and status 2.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string port, damage;
        // An argument that matches none of the names falls through to true and fails the parse.
        if (a == "--root"     ? !value(o.root)
            : a == "--bind"   ? !value(o.bind)
            : a == "--cert"   ? !value(o.cert)
            : a == "--key"    ? !value(o.key)
            : a == "--port"   ? !value(port)
            : a == "--damage" ? !value(damage) || !ParseServedDamage(damage, o.damage)
                              : true)
            return false;
        // atoi turns a non-numeric port into 0, which then means a free port is picked.
        if (!port.empty()) o.port = atoi(port.c_str());
    }
    // The folder is required, and a certificate needs a key just as a key needs a certificate.
    return !o.root.empty() && o.cert.empty() == o.key.empty();
}

// The signal handler reads this; it is set only once the server is bound.
httplib::Server* running = nullptr;

void onSignal(int) {
    if (running) running->stop();
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    std::unique_ptr<httplib::Server> server;
    if (options.cert.empty())
        server = std::make_unique<httplib::Server>();
    else
        server = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
    if (!server->is_valid()) {
        fprintf(stderr, "update-server: cannot use the certificate %s and key %s\n",
                options.cert.c_str(), options.key.c_str());
        return 1;
    }
    FirmwareFolder folder(options.root);
    std::mutex logLock;
    // The pattern matches every path, so only the query decides the answer.
    server->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        // Copied into a map, so only one value is kept for a parameter that repeats.
        std::map<std::string, std::string> query(req.params.begin(), req.params.end());
        ServiceReply reply = AnswerRequest(folder, query, options.damage);
        res.status = reply.status;
        res.set_content(reply.body, "text/plain");
        // Handlers can run on several threads, so the lock keeps each log line whole.
        std::lock_guard<std::mutex> lock(logLock);
        fprintf(stderr, "%s GET %s %d %zu\n", req.remote_addr.c_str(), req.target.c_str(),
                reply.status, reply.body.size());
    });
    // Port 0 asks bind_to_any_port for a free port and takes the one it returns; a failure in
    // either branch becomes -1.
    int port = options.port;
    if (port == 0)
        port = server->bind_to_any_port(options.bind);
    else if (!server->bind_to_port(options.bind, port))
        port = -1;
    if (port < 0) {
        fprintf(stderr, "update-server: cannot listen on %s:%d\n", options.bind.c_str(),
                options.port);
        return 1;
    }
    // Set before the handlers are installed, so a signal always finds the server.
    running = server.get();
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    // The printed URL carries the port actually bound, which differs from what was asked when
    // --port was 0.
    printf("update-server ready %s://%s:%d/cgi/u\n", options.cert.empty() ? "http" : "https",
           options.bind.c_str(), port);
    fflush(stdout);
    // Serves until onSignal calls stop; the exit status follows the result of listen_after_bind.
    return server->listen_after_bind() ? 0 : 1;
}
