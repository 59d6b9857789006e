// KeyValueStore - a settings file of key=value lines with typed access
#include "KeyValueStore.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "aAtomicFile.h"
#include "aFile.h"

namespace {

const char* skipSpace(const char* p, const char* end) {
    // The cast to unsigned char is needed because isspace is undefined for negative char values.
    while (p < end && isspace(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

const char* trimEnd(const char* begin, const char* end) {
    while (end > begin && isspace(static_cast<unsigned char>(end[-1])))
        end--;
    return end;
}

std::string withoutLineBreaks(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

} // namespace

KeyValueStore::KeyValueStore(const char* path) {
    if (path) Load(path);
}

const char* KeyValueStore::operator[](const std::string& key) const {
    auto it = entries.find(key);
    // Uses find rather than slot, so it never inserts and works on a const store.
    return it == entries.end() ? nullptr : it->second.c_str();
}

std::string& KeyValueStore::slot(const std::string& key) {
    // std::map's operator[] inserts an empty value for an absent key without setting isChanged.
    // The getters rely on this so that a later save writes the key.
    return entries[key];
}

int32_t KeyValueStore::GetInt(const std::string& key, int32_t def) {
    const std::string& v = slot(key);
    if (v.empty()) return def;
    // strtol takes the leading decimal digits and gives 0 when there are none. The clamp matters
    // where long is wider than 32 bits: "5000000000" answers INT32_MAX.
    long n = strtol(v.c_str(), nullptr, 10);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return int32_t(n);
}

uint32_t KeyValueStore::GetUInt(const std::string& key, uint32_t def) {
    const std::string& v = slot(key);
    if (v.empty()) return def;
    const char* p = skipSpace(v.data(), v.data() + v.size());
    // A leading '+' is allowed. A '-' leaves no digits, so "-5" gives 0. The string's data ends in
    // a zero byte, which stops the loop.
    if (*p == '+') p++;
    uint64_t n = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; p++, digits = true)
        if ((n = n * 10 + uint64_t(*p - '0')) > UINT32_MAX) return 0;
    return digits ? uint32_t(n) : 0;
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t def) {
    const std::string& v = slot(key);
    if (v.empty()) return def;
    // Base 16 accepts an optional "0x", so the "0x0000001F" that AddHex writes reads back as 31.
    unsigned long n = strtoul(v.c_str(), nullptr, 16);
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

bool KeyValueStore::GetBOOL(const std::string& key, bool def) {
    const std::string& v = slot(key);
    if (v.empty()) return def;
    // Only the numeric value counts: "1" or "-2" is true, while "0" or a word such as "true" is
    // false.
    return strtol(v.c_str(), nullptr, 10) != 0;
}

double KeyValueStore::GetDouble(const std::string& key, double def) {
    const std::string& v = slot(key);
    if (v.empty()) return def;
    return strtod(v.c_str(), nullptr);
}

std::string KeyValueStore::GetString(const std::string& key, const char* def) const {
    auto it = entries.find(key);
    if (it != entries.end()) return it->second;
    return def ? def : "";
}

bool KeyValueStore::Add(const std::string& key, const std::string& value) {
    // Line breaks are replaced before the comparison, so storing text that maps to the same value
    // is no change.
    std::string k = withoutLineBreaks(key), v = withoutLineBreaks(value);
    auto it = entries.find(k);
    // An absent key counts as an empty value.
    const std::string old = it == entries.end() ? std::string() : it->second;
    if (old != v) isChanged = true;
    entries[k] = v;
    return true;
}

bool KeyValueStore::Add(const std::string& key, const char* value) {
    return Add(key, std::string(value ? value : ""));
}

bool KeyValueStore::Add(const std::string& key, int value) {
    return Add(key, std::to_string(value));
}

bool KeyValueStore::Add(const std::string& key, double value) {
    char text[64];
    // "%f" keeps six decimals, so 2.5 is stored as "2.500000".
    snprintf(text, sizeof text, "%f", value);
    return Add(key, std::string(text));
}

bool KeyValueStore::AddHex(const std::string& key, uint32_t value) {
    char text[16];
    // "0x" plus 8 digits is 10 characters, which fits within 16.
    snprintf(text, sizeof text, "0x%08X", value);
    return Add(key, std::string(text));
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    // Entries of other overwrite keys already present. changed is set whenever other has any
    // entry, even when nothing differs.
    for (const auto& [k, v] : other.entries)
        entries[k] = v;
    if (!other.entries.empty()) isChanged = true;
    return true;
}

bool KeyValueStore::Clear() {
    entries.clear();
    isChanged = true;
    return true;
}

std::string KeyValueStore::TimeStamp(time_t when) {
    char text[32] = {0};
    // ctime_r writes at most 26 bytes ending in a newline, so 32 is enough; the newline is then
    // trimmed.
    if (!ctime_r(&when, text)) return {};
    size_t n = strnlen(text, sizeof text);
    while (n > 0 && (text[n - 1] == '\n'))
        n--;
    return std::string(text, n);
}

void KeyValueStore::parseLine(const char* line, size_t length) {
    // Lines under 3 characters are skipped, and '#' counts as a comment only in the first column.
    if (length < 3 || line[0] == '#') return;
    const char* end = line + length;
    const char* key = skipSpace(line, end);
    const char* eq = static_cast<const char*>(memchr(key, '=', size_t(end - key)));
    std::string k, v;
    if (!eq) {
        // A line with no '=' stores its trimmed text as a key with an empty value.
        k.assign(key, trimEnd(key, end));
    } else {
        k.assign(key, trimEnd(key, eq));
        const char* value = skipSpace(eq + 1, end);
        // For example, " name = a value " gives key "name" and value "a value".
        v.assign(value, trimEnd(value, end));
    }
    // A blank line names no key; a line with "=" keeps its entry even when the key is
    // empty, so a save never drops it. A bare "=" carries nothing and would not survive
    // a save (written back it is too short to be read), so it is not kept.
    if (!k.empty() || (eq && !v.empty())) entries[k] = v;
}

void KeyValueStore::Load(const char* path) {
    if (!path) return;
    // Clearing here means a later successful load lifts an earlier unreadable mark.
    unreadable.clear();
    aFileRef file = nullptr;
    aErr openError = aFile_OpenReason(path, aFileModeReadOnly, &file);
    if (!file && aFile_Exists(path)) {
        // There but not readable (permissions): creating a fresh one would replace it.
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot read attributes file: '%s' (%d)\n",
                 path, int(openError));
        fileName = unreadable = path;
        return;
    }
    if (!file) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 path, openError);
        // One time stamp for both entries, so creation and update read the same.
        std::string now = TimeStamp(time(nullptr));
        Add(KEY_CREATED_TIME, now);
        // saveStamped records path as fileName. Because the Add set changed, it also writes
        // UPDATED_TIME with the same stamp.
        saveStamped(path, now);
        return;
    }
    // Entries already in memory are kept, and lines read here overwrite any keys they share.
    // changed is reset as if the store matched the file.
    fileName = path;
    isChanged = false;
    char line[LINE_BUFFER];
    size_t length = 0;
    bool skipping = false;
    for (;;) {
        aErr err = aFile_ReadLine(file, line, sizeof line, &length);
        if (err == aErrOverrun) {
            // Too long for the buffer: drop only this line and read on.
            if (!skipping)
                Log::log(DEBUG_Attributes, "Attibutes: skipping over-long line in '%s'\n", path);
            skipping = true;
            continue;
        }
        // Any other error ends reading, including reaching the end of the file.
        if (err != aErrNone) break;
        // After overruns, the next successful read is the end of the long line, and it is dropped
        // too.
        if (skipping) {
            skipping = false; // the tail of the over-long line
            continue;
        }
        parseLine(line, length);
    }
    aFile_Close(&file);
}

bool KeyValueStore::Save(const char* path) {
    // Each save takes a fresh stamp.
    return saveStamped(path, TimeStamp(time(nullptr)));
}

bool KeyValueStore::saveStamped(const char* path, const std::string& stamp) {
    if (path) {
        fileName = path;
    } else if (fileName.empty()) {
        fileName = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes,
                 "Attibutes: no filename given for attributes, using default:[%s]\n",
                 fileName.c_str());
    }
    // Refuses to write over the file the last Load could not read, whether its path is given now
    // or remembered.
    if (fileName == unreadable) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - not replacing attributes file it could not read: '%s'\n",
                 fileName.c_str());
        return false;
    }
    // UPDATED_TIME is set only when something changed since the load or the last save. Setting it
    // marks the store changed, which a successful write then clears.
    if (isChanged) Add(KEY_UPDATED_TIME, stamp);
    std::string text;
    // Entries are written in key order, one "key=value" line each. Surrounding spaces are trimmed
    // again when the file is read back.
    for (const auto& [k, v] : entries)
        text.append(k).append("=").append(v).append("\n");
    aErr err = aAtomicFile_Write(fileName.c_str(), reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size());
    if (err != aErrNone) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 fileName.c_str(), int(err));
        return false;
    }
    // changed is cleared only after a successful write, so a failed save leaves it set for a
    // retry.
    isChanged = false;
    return true;
}
