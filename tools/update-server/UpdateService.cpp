// UpdateService - the update server's answers, independent of the HTTP layer
#include "UpdateService.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <vector>
#include <zlib.h>

#include "BirdFile.h"
#include "base64.h"

namespace {

// Every failure body begins "error: ", which is how a client tells it apart from an "ok" reply.
ServiceReply error(int status, const std::string& reason) {
    return {status, "error: " + reason + "\n"};
}

std::optional<uint32_t> parseHex(const std::string& text) {
    // At most eight hex digits, so the value always fits in 32 bits; the digit check rejects
    // signs, spaces and a "0x" prefix.
    if (text.empty() || text.size() > 8) return std::nullopt;
    for (char c : text)
        if (!isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return uint32_t(strtoul(text.c_str(), nullptr, 16));
}

std::optional<uint32_t> parseDecimal(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    // Ten digits can exceed 32 bits: "4294967296" is refused here rather than wrapped.
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return uint32_t(v);
}

// A missing key reads as empty, and each caller rejects that or treats it as no operation.
std::string param(const std::map<std::string, std::string>& q, const char* key) {
    auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
}

ServiceReply currentBuild(const FirmwareFolder& folder, uint32_t serial) {
    auto current = folder.Current(serial);
    if (!current) return error(404, "no build for this device");
    // The body holds "ok", the current build number and the folder's firmware identifier, one per
    // line.
    return {200,
            "ok\n" + std::to_string(current->number) + "\n" + folder.FirmwareId(serial) + "\n"};
}

ServiceReply buildList(const FirmwareFolder& folder, uint32_t serial) {
    // A device with no builds still gets status 200 with only "ok".
    std::string body = "ok\n";
    for (const FirmwareFolder::Build& b : folder.Builds(serial))
        body += std::to_string(b.number) + ";" + b.version + "\n";
    return {200, body};
}

// The file with its last block's length running past the body, deflated again.
// Empty when the file does not inflate or holds no block.
std::string cutTable(const std::string& file) {
    BirdFile bird;
    auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    if (!bird.LoadBytes(bytes, file.size()) || bird.blocks.empty()) return {};
    std::vector<uint8_t> body(bird.Body(), bird.Body() + bird.BodySize());
    // This is the offset of the last block's four-byte length field inside the body, just before
    // the block's data.
    size_t at = size_t(bird.blocks.back().data - bird.Body()) - 4; // its length field
    // The count includes the field's own four bytes, so it overruns by four. With a 100-byte body
    // and the last data at 90, the field sits at 86 and says 14 while only 10 bytes follow.
    uint32_t past = uint32_t(body.size() - at); // more than is left after the field
    for (int i = 0; i < 4; i++)
        body[at + size_t(i)] = uint8_t(past >> (24 - 8 * i));
    uLongf size = compressBound(uLong(body.size()));
    // The header is copied unchanged; only the body is recompressed.
    std::string out(file, 0, BirdFile::HEADER_SIZE);
    out.resize(BirdFile::HEADER_SIZE + size);
    // Stored without compression: readers inflate into eight times the compressed size.
    if (compress2(reinterpret_cast<Bytef*>(&out[BirdFile::HEADER_SIZE]), &size, body.data(),
                  uLong(body.size()), Z_NO_COMPRESSION) != Z_OK)
        return {};
    // compress2 set size to the bytes it actually wrote, so the slack left by compressBound is
    // trimmed.
    out.resize(BirdFile::HEADER_SIZE + size);
    return out;
}

std::string damaged(std::string file, ServedDamage damage) {
    // A file too short to hold a header is served as read, whatever the damage.
    if (file.size() < BirdFile::HEADER_SIZE) return file;
    switch (damage) {
    case ServedDamage::None:
        return file;
    case ServedDamage::Signature:
        file.replace(0, 4, "BIRD");
        return file;
    case ServedDamage::Version:
        // Zeroes the two format version bytes at offsets 4 and 5.
        file[4] = file[5] = '\0';
        return file;
    case ServedDamage::Table:
        return cutTable(file);
    }
    return file;
}

ServiceReply birdFile(const FirmwareFolder& folder, uint32_t serial, const std::string& bld,
                      ServedDamage damage) {
    auto number = parseDecimal(bld);
    if (!number) return error(400, "bld must be a build number");
    auto build = folder.Find(serial, *number);
    if (!build) return error(404, "no such build for this device");
    // A file that cannot be opened reads as empty, and damaged leaves short input alone, so that
    // case ends in the 500 reply below.
    std::ifstream in(build->path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string data = damaged(bytes.str(), damage);
    if (data.empty()) return error(500, "cannot damage " + build->path);
    size_t length = 0;
    // The encoded text comes back with its length and is released with free once it has been
    // appended.
    char* text = base64_encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &length);
    if (!text) return error(500, "out of memory");
    ServiceReply reply{200, "ok\n"};
    reply.body.append(text, length);
    reply.body += "\n";
    free(text);
    return reply;
}

ServiceReply recovery(const FirmwareFolder& folder, const std::string& fp) {
    uint32_t words[4];
    std::istringstream in(fp);
    std::string word;
    // Reads four whitespace-separated words. A missing or non-hex word fails the whole request,
    // and any words after the fourth are ignored.
    for (uint32_t& w : words) {
        auto value = (in >> word) ? parseHex(word) : std::nullopt;
        if (!value) return error(400, "fp must be four hexadecimal words");
        w = *value;
    }
    auto found = folder.RecoveryFor(words);
    if (!found) return error(404, "no recovery firmware for this fingerprint");
    // Eight hex digits plus the terminator.
    char serial[9];
    snprintf(serial, sizeof serial, "%08X", found->serial);
    return {200, std::string("ok\n") + serial + "\n" + std::to_string(found->build) + "\n"};
}

} // namespace

bool ParseServedDamage(const std::string& word, ServedDamage& damage) {
    static const std::map<std::string, ServedDamage> kWords = {
        {"none", ServedDamage::None},
        {"signature", ServedDamage::Signature},
        {"version", ServedDamage::Version},
        {"table", ServedDamage::Table}};
    auto it = kWords.find(word);
    // On an unknown word, damage is left as it was.
    if (it == kWords.end()) return false;
    damage = it->second;
    return true;
}

ServiceReply AnswerRequest(const FirmwareFolder& folder,
                           const std::map<std::string, std::string>& query, ServedDamage damage) {
    std::string op = param(query, "op");
    // hi and fix need no serial number. The other operations are checked for a known name first,
    // so an unknown op is reported before a bad sn.
    if (op == "hi") return {200, "ok\n"};
    if (op == "fix") return recovery(folder, param(query, "fp"));
    if (op != "qu" && op != "builds" && op != "bird")
        return error(400, op.empty() ? "no operation" : "unknown operation " + op);
    auto serial = parseHex(param(query, "sn"));
    if (!serial) return error(400, "sn must be a serial number");
    if (op == "qu") return currentBuild(folder, *serial);
    if (op == "builds") return buildList(folder, *serial);
    return birdFile(folder, *serial, param(query, "bld"), damage);
}
