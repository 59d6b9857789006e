// UpdateServerRequest - the update server's request set
#include "UpdateServerRequest.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "HTTPRequest.h"
#include "Log.h"

namespace {

using Parameters = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// Formats eight upper-case hexadecimal digits with zero padding, so the 9-byte buffer holds them
// and the terminator. For example, 0x1A2B becomes "00001A2B". UpdaterStore::SerialText uses the
// same format.
std::string serialText(uint32_t serial) {
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Cuts at each '\n' and drops empty pieces, so "ok\n\nA\n" yields {"ok", "A"} and an empty body
// yields no lines. A '\r' before a '\n' stays on its line. The loop runs while start <= size, so a
// last piece with no newline is kept, and it ends once start passes the size.
Lines splitLines(const std::string& body) {
    Lines lines;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        if (end > start) lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Removes at most one trailing '\r', which is left over from a "\r\n" line end after splitLines.
std::string withoutCarriageReturn(std::string s) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

// Leading newlines are skipped, just as splitLines drops empty lines, so this agrees with
// ParseReply on where the first line begins. If fewer than two characters remain, the compare
// fails.
bool firstLineOk(const std::string& body) {
    size_t start = body.find_first_not_of('\n');
    return start != std::string::npos && body.compare(start, 2, "ok") == 0;
}

// One request: GET, status 200, a first line beginning with "ok". Hands over the body.
bool request(const char* name, const std::string& baseUrl, const Parameters& parameters,
             std::string& body) {
    // An empty base URL falls back to the plain-HTTP default, not the HTTPS one.
    const std::string url = baseUrl.empty() ? UPDATER_DEFAULT_HTTP_URL : baseUrl;
    try {
        HTTPResponse response = HTTPRequest::GET(url, parameters);
        // Any status other than 200 fails, including other 2xx codes. The body is logged to show
        // the server's reason.
        if (response.get_status() != 200) {
            // Only the log label differs for ping.
            if (std::string(name) == "ping")
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", int(response.get_status()),
                         response.get_response().c_str());
            else
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, int(response.get_status()),
                         response.get_response().c_str());
            return false;
        }
        // A 200 reply whose first line is not "ok" is a refusal. The logged URL includes the
        // query, so the exact request can be seen.
        if (!firstLineOk(response.get_response())) {
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                     response.get_request().c_str());
            return false;
        }
        // Moves the body out so a reply of several megabytes is not copied.
        body = response.take_response();
        return true;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return false;
    }
}

bool request(const char* name, const std::string& baseUrl, const Parameters& parameters,
             Lines& lines) {
    std::string body;
    // On failure, lines is left untouched.
    if (!request(name, baseUrl, parameters, body)) return false;
    lines = splitLines(body);
    return true;
}

// Turns the body into its second non-empty line in place, so a file of several
// megabytes is never held twice. False when there is no such line.
bool keepSecondLine(std::string& body) {
    // If the body is only newlines, first is npos. Searching from npos also gives npos, so start
    // ends up npos and the call answers false.
    size_t first = body.find_first_not_of('\n');
    size_t firstEnd = body.find('\n', first);
    size_t start =
        firstEnd == std::string::npos ? firstEnd : body.find_first_not_of('\n', firstEnd);
    if (start == std::string::npos) return false;
    size_t end = body.find('\n', start);
    // The tail is cut before the head so that start and end still point at the right places. For
    // example, with "ok\nDATA\n", start is 3 and end is 7, and after both erases the body is
    // "DATA".
    if (end != std::string::npos) body.erase(end);
    body.erase(0, start);
    return true;
}

} // namespace

bool UpdateServerRequest::ParseReply(const std::string& body, std::vector<std::string>& lines) {
    lines = splitLines(body);
    // Applies the same "ok" test as firstLineOk, but to lines that are already split.
    return !lines.empty() && lines[0].compare(0, 2, "ok") == 0;
}

void UpdateServerRequest::ParseBuildList(const std::vector<std::string>& lines, BuildList& list) {
    // Index 0 is the "ok" line, so entries start at 1. Lines under 3 characters cannot hold a
    // build, a separator and a version, so they are passed over.
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string& line = lines[i];
        if (line.size() < 3) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        // For example, with "1234;1.2.3\r", cut is 4, build is "1234", and the version runs up to
        // the '\r', giving "1.2.3". A line with no ';' gets an empty version.
        size_t cut = line.find_first_of(";\r\n");
        std::string build = line.substr(0, cut);
        std::string version;
        if (cut != std::string::npos) {
            size_t end = line.find_first_of(";\r\n", cut + 1);
            // When no second separator follows, npos as the length takes the rest of the line.
            version = line.substr(cut + 1, end == std::string::npos ? end : end - cut - 1);
        }
        // emplace keeps the first entry when a build appears twice.
        list.emplace(build, version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(),
                 version.c_str());
    }
}

void UpdateServerRequest::ParseQueryBuild(const std::vector<std::string>& lines, std::string& build,
                                          std::string& firmwareId) {
    if (lines.size() > 1) build = withoutCarriageReturn(lines[1]);
    if (lines.size() > 2) firmwareId = withoutCarriageReturn(lines[2]);
}

void UpdateServerRequest::ParseRecoveryInfo(const std::vector<std::string>& lines, uint32_t& serial,
                                            uint32_t& build) {
    // The serial is read as hexadecimal. The build uses base 0, so "0x10" gives 16, "010" is octal
    // 8 and "16" is decimal. Non-numeric text gives 0, and the cast keeps the low 32 bits.
    if (lines.size() > 1) serial = uint32_t(strtoul(lines[1].c_str(), nullptr, 16));
    if (lines.size() > 2) build = uint32_t(strtoul(lines[2].c_str(), nullptr, 0));
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo",
             lines.empty() ? "" : lines[0].c_str(), lines.size() > 1 ? lines[1].c_str() : "",
             lines.size() > 2 ? lines[2].c_str() : "");
}

void UpdateServerRequest::ParseBuildFile(std::string& body) {
    // An accepted reply with no second line leaves an empty file, and GetBuild still answers true.
    if (!keepSecondLine(body)) body.clear();
}

bool UpdateServerRequest::ping(const std::string& baseUrl) {
    Lines lines;
    // Uses the Lines overload only for its status and "ok" checks; the lines themselves are
    // discarded.
    return request("ping", baseUrl, {{"op", "hi"}, {"rv", "2"}}, lines);
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmwareId,
                                     const std::string& baseUrl) {
    Lines lines;
    if (!request("QueryBuild", baseUrl, {{"op", "qu"}, {"sn", serialText(serial)}}, lines))
        return false;
    ParseQueryBuild(lines, build, firmwareId);
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& firmwareId,
                                   const std::string& build, std::string& file,
                                   const std::string& baseUrl, bool noCal) {
    Parameters p = {{"bld", build},
                    {"fw", firmwareId},
                    {"no_cal", noCal ? "true" : "false"},
                    {"op", "bird"},
                    {"sn", serialText(serial)}};
    std::string body;
    if (!request("GetBuild", baseUrl, p, body)) return false;
    // The body is cut down to its file line in place before the move, so the large reply exists
    // only once.
    ParseBuildFile(body);
    file = std::move(body);
    return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildList& list,
                                       const std::string& baseUrl) {
    // The list is emptied before the request, so after a failure it is empty.
    list.clear();
    Lines lines;
    if (!request("GetBuildList", baseUrl, {{"op", "builds"}, {"sn", serialText(serial)}}, lines))
        return false;
    ParseBuildList(lines, list);
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t& serial,
                                          uint32_t& build, const std::string& baseUrl) {
    char fp[64];
    // "%%20" prints a literal "%20" (a URL-encoded space), because GET puts values into the query
    // as they are. The result is four 8-digit words joined by "%20": 41 characters, which fits the
    // 64-byte buffer.
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
             fingerprint[2], fingerprint[3]);
    Lines lines;
    if (!request("GetRecoveryInfo", baseUrl, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}}, lines))
        return false;
    ParseRecoveryInfo(lines, serial, build);
    return true;
}
