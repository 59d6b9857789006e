// UpdateService - the update server's answers, independent of the HTTP layer
#pragma once

#include <map>
#include <string>

#include "FirmwareFolder.h"

struct ServiceReply {
    int status = 200;
    std::string body; // "ok\n..." for an answered request, "error: ...\n" otherwise
};

// A fault the server puts into every BIRD file it sends (never into the folder), to
// show how a client treats a damaged download.
enum class ServedDamage {
    None,
    Signature, // "BIRD" instead of "bird"
    Version,   // format version bytes 00 00
    Table,     // the last block's length runs past the end of the body
};

// The damage a --damage word names; false for an unknown word.
bool ParseServedDamage(const std::string& word, ServedDamage& damage);

// Answers one request from its decoded query parameters: op=hi, qu, builds, bird
// or fix. A malformed or unanswerable request gets a reply that is not "ok".
ServiceReply AnswerRequest(const FirmwareFolder& folder,
                           const std::map<std::string, std::string>& query,
                           ServedDamage damage = ServedDamage::None);
