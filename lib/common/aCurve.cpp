// aCurve - key pairs and allow-lists for authenticated link-server connections
#include "aCurve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kKeyText = aCURVE_KEY_TEXT - 1;

// A key file holds secrets or decides who may drive the module: anyone else able to
// read or change it could take the server's place or let themselves in.
bool ownerOnly(const char* path, std::string* why) {
    struct stat st = {};
    if (stat(path, &st) != 0) {
        *why = std::string(path) + ": " + strerror(errno);
        return false;
    }
    if (st.st_uid != geteuid()) {
        *why = std::string(path) + ": not owned by the user running this";
        return false;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        *why = std::string(path) + ": others may read or write it (chmod 600)";
        return false;
    }
    return true;
}

bool readLines(const char* path, std::vector<std::string>* lines, std::string* why) {
    if (!ownerOnly(path, why)) return false;
    std::ifstream in(path);
    if (!in) {
        *why = std::string(path) + ": cannot be read";
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t end = line.find_last_not_of(" \t\r");
        lines->push_back(line.substr(start, end - start + 1));
    }
    return true;
}

} // namespace

bool aCurve_IsKey(const std::string& text) {
    uint8_t key[kKeyBytes];
    return text.size() == kKeyText && zmq_z85_decode(key, text.c_str()) != nullptr;
}

bool aCurve_WriteKeyPair(const char* path, std::string* publicKey, std::string* why) {
    char pub[aCURVE_KEY_TEXT] = {}, sec[aCURVE_KEY_TEXT] = {};
    if (zmq_curve_keypair(pub, sec) != 0) {
        *why = "this ZeroMQ cannot make CURVE keys";
        return false;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *why = std::string(path) + ": " + strerror(errno);
        return false;
    }
    std::string text = std::string("public ") + pub + "\nsecret " + sec + "\n";
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    ok = close(fd) == 0 && ok;
    if (!ok) {
        *why = std::string(path) + ": cannot be written";
        unlink(path);
        return false;
    }
    *publicKey = pub;
    return true;
}

bool aCurve_ReadKeyPair(const char* path, std::string* publicKey, std::string* secretKey,
                        std::string* why) {
    std::vector<std::string> lines;
    if (!readLines(path, &lines, why)) return false;
    publicKey->clear();
    secretKey->clear();
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string name, key;
        words >> name >> key;
        if (name == "public" && aCurve_IsKey(key)) *publicKey = key;
        if (name == "secret" && aCurve_IsKey(key)) *secretKey = key;
    }
    char derived[aCURVE_KEY_TEXT] = {};
    if (secretKey->empty() || zmq_curve_public(derived, secretKey->c_str()) != 0 ||
        *publicKey != derived) {
        *why = std::string(path) + ": not a key pair";
        return false;
    }
    return true;
}

bool aCurve_ReadAllowList(const char* path, std::vector<std::string>* keys, std::string* why) {
    std::vector<std::string> lines;
    if (!readLines(path, &lines, why)) return false;
    for (const std::string& line : lines) {
        if (!aCurve_IsKey(line)) {
            *why = std::string(path) + ": not a public key: " + line;
            return false;
        }
        keys->push_back(line);
    }
    if (keys->empty()) *why = std::string(path) + ": no keys";
    return !keys->empty();
}
