// aCurve - key pairs and allow-lists for authenticated link-server connections
#pragma once

#include <string>
#include <vector>

// Keys are 40-character Z85 text, each with its terminating null.
constexpr size_t aCURVE_KEY_TEXT = 41;

// What a client needs to reach an authenticating server: the server's public key and the
// client's own key pair. An empty serverPublic means no authentication.
struct aCurveClientKeys {
    char serverPublic[aCURVE_KEY_TEXT] = {};
    char publicKey[aCURVE_KEY_TEXT] = {};
    char secretKey[aCURVE_KEY_TEXT] = {};
};

// What an authenticating server needs: its key pair and the client public keys it admits.
struct aCurveServerKeys {
    std::string publicKey;
    std::string secretKey;
    std::vector<std::string> allowed;
};

// Makes a key pair and writes it to path (created owner-only, never overwritten):
// "public KEY" and "secret KEY" lines. False with a reason in why on failure.
bool aCurve_WriteKeyPair(const char* path, std::string* publicKey, std::string* why);

// Reads a key pair file written by aCurve_WriteKeyPair. Refuses a file that others than
// its owner may read or write, or that the user running this does not own.
bool aCurve_ReadKeyPair(const char* path, std::string* publicKey, std::string* secretKey,
                        std::string* why);

// Reads an allow-list: one public key per line; blank lines and lines starting with '#'
// are skipped. The same ownership and permission rules hold; an empty list is refused.
bool aCurve_ReadAllowList(const char* path, std::vector<std::string>* keys, std::string* why);

// True for 40 characters of Z85 text that decode to a key.
bool aCurve_IsKey(const std::string& text);
