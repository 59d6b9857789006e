// aCurve - key pairs and allow-lists for authenticated link-server connections
#include "aCurve.h"

#include <zmq.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "aFile.h"

namespace {

// A decoded CURVE key is 32 bytes; its Z85 text is 40 characters, kKeyText, the text size without
// the terminating null.
constexpr size_t kKeyBytes = 32;
constexpr size_t kKeyText = aCURVE_KEY_TEXT - 1;

// A key file holds secrets or decides who may drive the module: anyone else able to
// read or change it could take the server's place or let themselves in.
bool ownerOnly(const char* path, std::string* why) {
    // Turns each outcome of the owner-only check into a reason naming the path; any other error
    // counts as unreadable.
    switch (aFile_CheckOwnerOnly(path)) {
    case aErrNone:
        return true;
    case aErrNotFound:
        *why = std::string(path) + ": no such file";
        return false;
    case aErrPermission:
        *why = std::string(path) + ": not owned by the user running this";
        return false;
    case aErrMode:
        *why = std::string(path) + ": others may read or write it (chmod 600)";
        return false;
    default:
        *why = std::string(path) + ": cannot be read";
        return false;
    }
}

const char* createProblem(aErr err) {
    switch (err) {
    case aErrDuplicate:
        return "already exists";
    case aErrNotFound:
        return "no such folder";
    case aErrPermission:
        return "permission denied";
    default:
        return "cannot be written";
    }
}

// Refuses the file before opening it, then trims spaces, tabs and carriage returns from both ends
// and skips blank lines and lines whose first visible character is '#', so "  KEY\r" yields "KEY";
// lines are appended to what the vector already holds.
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
    // The length test comes first, so zmq_z85_decode only sees 40 characters; it answers null for
    // characters outside Z85.
    return text.size() == kKeyText && zmq_z85_decode(key, text.c_str()) != nullptr;
}

bool aCurve_WriteKeyPair(const char* path, std::string* publicKey, std::string* why) {
    char pub[aCURVE_KEY_TEXT] = {}, sec[aCURVE_KEY_TEXT] = {};
    if (zmq_curve_keypair(pub, sec) != 0) {
        *why = "this ZeroMQ cannot make CURVE keys";
        return false;
    }
    std::string text = std::string("public ") + pub + "\nsecret " + sec + "\n";
    // Created owner-only and never overwritten: an existing file gives aErrDuplicate and the
    // reason "already exists".
    aErr err =
        aFile_CreateOwnerOnly(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (err != aErrNone) {
        *why = std::string(path) + ": " + createProblem(err);
        return false;
    }
    *publicKey = pub;
    return true;
}

bool aCurve_ReadKeyPair(const char* path, std::string* publicKey, std::string* secretKey,
                        std::string* why) {
    std::vector<std::string> lines;
    if (!readLines(path, &lines, why)) return false;
    // Both outputs start empty, so a file without a valid "secret" line fails the check below.
    publicKey->clear();
    secretKey->clear();
    // Lines with another first word, or with a value that is not a key, are ignored; a later valid
    // line replaces an earlier one, and words after the second are not read.
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string name, key;
        words >> name >> key;
        if (name == "public" && aCurve_IsKey(key)) *publicKey = key;
        if (name == "secret" && aCurve_IsKey(key)) *secretKey = key;
    }
    char derived[aCURVE_KEY_TEXT] = {};
    // The pair is accepted only when the public key derived from the secret equals the "public"
    // line, so a missing or mismatched public key fails as well.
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
        // Each whole line must be a key, so a comment after the key makes the line longer than 40
        // characters and the file is refused.
        if (!aCurve_IsKey(line)) {
            *why = std::string(path) + ": not a public key: " + line;
            return false;
        }
        keys->push_back(line);
    }
    if (keys->empty()) *why = std::string(path) + ": no keys";
    return !keys->empty();
}
