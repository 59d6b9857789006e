// corvane-link-server - keeps one module open and shares it with other programs
//
//   corvane-link-server --serial HEX [--transport usb|tcp] [--address ADDR:PORT]
//                       [--interface ADDR (--key FILE --allow FILE | --insecure)]
//   corvane-link-server --keygen FILE
//
// Opens the module (on USB, or on TCP/IP at ADDR:PORT or wherever TCP/IP discovery finds
// it), serves it on 127.0.0.1, or on the network interface ADDR to clients that
// authenticate with a key of the allow-list, prints "corvane-link-server ready SERIAL
// PORT" once clients can connect, logs clients coming and going on standard error, and
// stops cleanly on SIGINT or SIGTERM. --keygen writes a new key pair to FILE (owner-only)
// and prints its public key.
#include <arpa/inet.h>
#include <czmq.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aUsbContext.h"
#include "aLink.h"
#include "aLinkShare.h"
#include "aServer.h"
#include "aCurve.h"
#include "aDiscovery.h"

namespace {

struct Options {
    uint32_t serial = 0;
    bool haveSerial = false;
    bool tcp = false;
    std::string address; // ADDR:PORT of a TCP/IP module
    uint32_t interfaceAddress = 0;
    bool network = false; // serving on a network interface
    bool insecure = false;
    std::string keyFile, allowFile, keygen;
};

int usage(const char* why) {
    fprintf(stderr, "corvane-link-server: %s\n", why);
    fprintf(stderr, "usage: corvane-link-server --serial HEX [--transport usb|tcp] "
                    "[--address ADDR:PORT]\n"
                    "                           [--interface ADDR (--key FILE --allow FILE | "
                    "--insecure)]\n"
                    "       corvane-link-server --keygen FILE\n");
    return 1;
}

bool parseSerial(const char* text, uint32_t* serial) {
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 16);
    if (!*text || *end || v > 0xFFFFFFFFul) return false;
    *serial = uint32_t(v);
    return true;
}

bool parse(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--local-only" || a == "--insecure") {
            o->insecure = o->insecure || a == "--insecure";
            continue;
        }
        if (!value) {
            *error = a + " needs a value";
            return false;
        }
        i++;
        in_addr addr;
        if (a == "--serial" && parseSerial(value, &o->serial)) {
            o->haveSerial = true;
        } else if (a == "--transport" && (!strcmp(value, "usb") || !strcmp(value, "tcp"))) {
            o->tcp = !strcmp(value, "tcp");
        } else if (a == "--address") {
            o->address = value;
            o->tcp = true;
        } else if (a == "--interface" && inet_pton(AF_INET, value, &addr) == 1) {
            o->interfaceAddress = addr.s_addr;
            o->network = addr.s_addr != aLINK_LOOPBACK;
        } else if (a == "--key") {
            o->keyFile = value;
        } else if (a == "--allow") {
            o->allowFile = value;
        } else if (a == "--keygen") {
            o->keygen = value;
        } else {
            *error = "bad option " + a + " " + value;
            return false;
        }
    }
    if (!o->keygen.empty()) return true;
    if (!o->haveSerial) {
        *error = "--serial is required";
        return false;
    }
    bool keys = !o->keyFile.empty() || !o->allowFile.empty();
    if (keys && (o->keyFile.empty() || o->allowFile.empty()))
        *error = "--key and --allow go together";
    else if (keys && !o->network)
        *error = "--key and --allow need --interface";
    else if (o->network && !keys && !o->insecure)
        *error = "serving on a network interface needs --key and --allow (or --insecure)";
    else if (keys && o->insecure)
        *error = "--insecure and --key exclude each other";
    return error->empty();
}

aLinkRef openModule(const Options& o) {
    if (!o.tcp) return aLink_CreateUSB(o.serial);
    if (!o.address.empty()) {
        size_t colon = o.address.rfind(':');
        in_addr addr;
        if (colon == std::string::npos ||
            inet_pton(AF_INET, o.address.substr(0, colon).c_str(), &addr) != 1)
            return 0;
        int port = atoi(o.address.c_str() + colon + 1);
        if (port <= 0 || port > 65535) return 0;
        return aLink_CreateTCPIP(o.serial, addr.s_addr, uint16_t(port));
    }
    linkSpec* spec = aDiscovery_FindModule(TCPIP, o.serial, o.interfaceAddress);
    if (!spec) return 0;
    aLinkRef id = aLink_CreateTCPIP(o.serial, spec->t.ip.ipAddress, uint16_t(spec->t.ip.ipPort));
    aLinkSpec_Destroy(&spec);
    return id;
}

void logClient(bool joined, const char* peer, void*) {
    fprintf(stderr, "corvane-link-server: client %s %s\n", joined ? "connected" : "left", peer);
}

int keygen(const std::string& path) {
    std::string publicKey, why;
    if (!aCurve_WriteKeyPair(path.c_str(), &publicKey, &why)) {
        fprintf(stderr, "corvane-link-server: %s\n", why.c_str());
        return 1;
    }
    printf("public %s\n", publicKey.c_str());
    return 0;
}

bool loadKeys(const Options& o, aCurveServerKeys* keys) {
    std::string why;
    bool ok = aCurve_ReadKeyPair(o.keyFile.c_str(), &keys->publicKey, &keys->secretKey, &why) &&
              aCurve_ReadAllowList(o.allowFile.c_str(), &keys->allowed, &why);
    if (!ok) fprintf(stderr, "corvane-link-server: %s\n", why.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!parse(argc, argv, &o, &error)) return usage(error.c_str());
    if (!o.keygen.empty()) return keygen(o.keygen);
    aCurveServerKeys keys;
    bool secure = o.network && !o.insecure;
    if (secure && !loadKeys(o, &keys)) return 1;
    if (o.network && o.insecure)
        fprintf(stderr, "corvane-link-server: warning: serving without authentication: anyone "
                        "who can reach this interface can update, reset or re-route the module\n");

    // Signals are taken here, by this thread, and by nobody else: every thread started
    // from now on has them blocked, and the library's own handler is not installed.
    zsys_handler_set(nullptr);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    aServer_SetClientObserver(logClient, nullptr);
    aLinkRef device = openModule(o);
    if (!device) {
        fprintf(stderr, "corvane-link-server: module %08X cannot be opened\n", o.serial);
        return 1;
    }
    uint16_t port = 0;
    uint32_t iface = o.interfaceAddress;
    aLinkRef client = secure ? aLink_CreateSecureServer(device, &port, &iface, &keys)
                             : aLink_CreateServer(device, &port, &iface, !o.network);
    if (!client) {
        aLink_Destroy(&device);
        fprintf(stderr, "corvane-link-server: module %08X does not answer through the server\n",
                o.serial);
        return 1;
    }
    char where[INET_ADDRSTRLEN] = {};
    aDiscovery_ConvertIPv4Interface(iface, where, sizeof where);
    fprintf(stderr, "corvane-link-server: serving %08X on %s:%u\n", o.serial, where, port);
    printf("corvane-link-server ready %08X %u\n", o.serial, unsigned(port));
    fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    fprintf(stderr, "corvane-link-server: stopping\n");
    // The last use of the device link: this releases the server and the module.
    aLink_Destroy(&client);
    aServer_SetClientObserver(nullptr, nullptr);
    if (!o.tcp) Corvane_libusb_exit();
    return 0;
}
