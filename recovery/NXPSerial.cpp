// NXPSerial - the LPC17xx ROM bootloader's in-system-programming protocol over a serial port
#include "NXPSerial.h"
#include "aMisuse.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "aStreamSerial.h"
#include "aTime.h"

namespace {

// Indexed by the bootloader's status code. GetErrorText falls back to the entry at MAX_ERROR for
// any code outside 0..MAX_ERROR.
const char* const ERROR_TEXT[NXPSerialClass::MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// One flash sector: its start address, its size in bytes and its number.
struct SectorRow {
    uint32_t start, size, sector;
};

// Sixteen 4 KB sectors, then fourteen of 32 KB; the last row ends the table.
const SectorRow NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14}, {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFF, 0, 30},
};

// Milliseconds of waiting the status line and the checksum answer may take.
constexpr uint32_t kStatusBudget = 100;
// Write adds the block's time on the line to this base before it waits for the checksum answer.
constexpr uint32_t kChecksumBudget = 2000;
// Each empty read and each mismatched byte costs GetEcho one of these tries.
constexpr uint32_t kEchoTries = 100;
// How long a reply read waits for a late byte before it counts the read as empty: a
// loaded host may run the peer late, and a reply cut short fails the handshake.
constexpr uint32_t kReplyGraceMs = 200;
// Line ends and NUL bytes a reply may start with before it counts as noise: a board
// held in reset or a noisy adapter can send them for ever.
constexpr uint32_t kMaxLeadingNoise = 64;
// What a USB serial adapter and a loaded host add to a timed command's own work.
constexpr uint32_t kTimedMarginMs = 400;
// Stale bytes dropped before a command; more than this is a port that never stops.
constexpr uint32_t kMaxDiscard = 4096;

// The text with line ends shown as escapes and unprintable bytes as spaces.
std::string printable(const char* text, size_t length) {
    // Line ends become visible escapes and other unprintable bytes become spaces, so "OK\r\n" logs
    // as OK\r\n and 0x07 logs as a blank.
    std::string out;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += isprint(static_cast<unsigned char>(c)) ? c : ' ';
    }
    return out;
}

char sixBits(uint32_t v) {
    v &= 0x3F;
    return v == 0 ? '`' : char(v + 32);
}

// True only when the last two stored bytes are CR LF; fewer than two bytes never end a line.
bool endsLine(const char* buffer, uint32_t n) {
    return n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n';
}

} // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

// Any earlier stream is closed first. The rate chosen is the first entry of aSERIAL_BAUDS at or
// above baud; a request above every entry keeps index 2.
aErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
    Disconnect();
    if (aMISUSE(!port)) return aErrParam;
    uint32_t index = 2;
    for (uint32_t i = 0; i < aSERIAL_BAUD_COUNT; i++)
        if (aSERIAL_BAUDS[i] >= baud) {
            index = i;
            break;
        }
    baudRate = aSERIAL_BAUDS[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port,
             int(index), int(baudRate));
    // The stream is given the table index, not the rate itself.
    aErr err = aStream_CreateSerial(port, index, false, 0, 0, &stream);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port,
                 aError_GetErrorText(err));
        // Cleared on failure, so later reads and writes report aErrConnection.
        stream = nullptr;
        return err;
    }
    snprintf(portName, sizeof portName, "%s", port);
    // bytesSent counts from zero for each connection.
    bytesSent = 0;
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    if (stream) aStream_Destroy(&stream);
    stream = nullptr;
    return aErrNone;
}

// Runs only when DEBUG_NXPSerial_SR is active. It logs each byte as hex and the printable form, so
// "OK" appears as [4F 4B] [OK].
void NXPSerialClass::Dump(const char* what, const char* text, size_t length) {
    if (!(Log::ActivePackages() & DEBUG_NXPSerial_SR)) return;
    std::string hex;
    char byte[4];
    for (size_t i = 0; i < length; i++) {
        snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", uint8_t(text[i]));
        hex += byte;
    }
    Log::log(DEBUG_NXPSerial_SR, "%s[%s] [%s]\n", what, hex.c_str(),
             printable(text, length).c_str());
}

// Tries a read that does not wait, then waits briefly for the stream and reads once more.
// aErrNotReady means no byte yet, and callers count those as tries; a stream that cannot wait
// (aErrMode) is slept on for 1 ms instead.
aErr NXPSerialClass::ReadByte(uint8_t* byte) {
    if (!stream) return aErrConnection;
    aErr err = aStream_Read(stream, byte, 1);
    if (err != aErrNotReady) return err;
    aErr wait = aStream_WaitReadable(stream, 1);
    if (wait == aErrMode) {
        aTime_MSSleep(1);
        return aErrNotReady;
    }
    if (wait == aErrTimeout) return aErrNotReady;
    if (wait != aErrNone) return wait;
    return aStream_Read(stream, byte, 1);
}

// With readEcho, all bytes but the last are matched as echo; the echo result does not change the
// return value.
aErr NXPSerialClass::Send(const char* text, bool readEcho) {
    size_t length = strlen(text);
    Dump("Sending:", text, length);
    if (!stream) return aErrConnection;
    aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    // Counted even when the write reports a failure: the bytes may be on the line.
    bytesSent += length;
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (readEcho && length > 1) {
        uint32_t count = 0;
        GetEcho(text, uint32_t(length - 1), &count);
    }
    return aErrNone;
}

// Unlike Send, the echo check follows the member flag, and a short echo is only logged. The waitMs
// sleep happens even after a failed write, before that error is returned.
aErr NXPSerialClass::SendCommand(const char* text, uint32_t waitMs) {
    size_t length = strlen(text);
    Dump("Sending:", text, length);
    aErr err = stream ? aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length)
                      : aErrConnection;
    if (stream) bytesSent += length;
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n",
                 int(waitMs));
        aTime_MSSleep(waitMs);
    }
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (echo && length > 1) {
        uint32_t count = 0;
        GetEcho(text, uint32_t(length - 1), &count);
        if (count < length - 1)
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", int(count),
                     int(length));
    }
    return aErrNone;
}

// Matches the expected bytes in order. A wrong byte is dropped and the same expected byte is
// awaited again. When the tries run out, the function returns aErrTimeout with *count set to the
// bytes matched so far.
aErr NXPSerialClass::GetEcho(const char* expected, uint32_t n, uint32_t* count) {
    uint32_t matched = 0, tries = kEchoTries;
    Log::log(DEBUG_NXPSerial_E, "Echo:");
    while (matched < n && tries > 0) {
        uint8_t b = 0;
        aErr err = ReadByte(&b);
        if (err == aErrNotReady) {
            tries--;
            continue;
        }
        if (err != aErrNone) {
            *count = matched;
            Log::log(DEBUG_NXPSerial_E, "\n");
            return err;
        }
        if (b == uint8_t(expected[matched])) {
            Log::log(DEBUG_NXPSerial_E, " %02X", b);
            matched++;
        } else {
            // A wrong byte costs a try too: a port that keeps talking must not hold the
            // echo read for ever.
            Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", b, uint8_t(expected[matched]));
            tries--;
        }
    }
    Log::log(DEBUG_NXPSerial_E, "\n");
    *count = matched;
    return matched == n ? aErrNone : aErrTimeout;
}

// Reads until CR LF, until size-1 bytes are held, or until the budget is spent; the buffer is
// always NUL-terminated. A timeout can come with a partial line, and *count tells how much of it
// arrived.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, uint32_t* count, uint32_t budget) {
    uint32_t n = 0;
    aErr result = aErrTimeout;
    buffer[0] = 0;
    // The budget is the time spent waiting for a byte, by the clock: on a loaded host an
    // empty read may take longer than its millisecond and the thread may be put aside between
    // reads, and a late status must still be told from a missing one. A byte that arrives
    // ends the wait it ended; the bytes of a long line at a slow rate spend none of it.
    auto left = std::chrono::microseconds(uint64_t(budget) * 1000);
    // The time of the previous read, so each read is charged only for its own wait.
    auto since = std::chrono::steady_clock::now();
    while (n + 1 < size) {
        uint8_t b = 0;
        aErr err = ReadByte(&b);
        auto now = std::chrono::steady_clock::now();
        auto spent = std::chrono::duration_cast<std::chrono::microseconds>(now - since);
        since = now;
        // A lone line feed before any stored byte is dropped and charged like an empty read.
        if (err == aErrNotReady || (err == aErrNone && n == 0 && b == '\n')) {
            if (left <= std::chrono::microseconds(0)) break;
            // Each empty read costs at least 1 ms, so a coarse clock that reports zero elapsed
            // time still ends the loop. A budget of 100 allows about 101 empty reads.
            left -= std::max(spent, std::chrono::microseconds(1000));
            continue;
        }
        if (err != aErrNone) {
            result = err;
            break;
        }
        buffer[n++] = char(b);
        if (endsLine(buffer, n)) {
            result = aErrNone;
            break;
        }
    }
    // A full buffer counts as a line even without CR LF at its end.
    if (n + 1 >= size) result = aErrNone; // a full buffer ends the line too
    buffer[n] = 0;
    *count = n;
    Dump("Received:", buffer, n);
    return result;
}

// First sleeps for the time n bytes take at baudRate plus 20 ms, then collects the reply. The
// stored bytes are not NUL-terminated; *count gives their length.
aErr NXPSerialClass::Response(char* buffer, size_t size, uint32_t* count, const char* expected,
                              uint32_t n) {
    uint32_t waitMs = WAIT_TIME_MS(n, baudRate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", int(n),
             int(baudRate), int(waitMs));
    aTime_MSSleep(waitMs);
    // With expected, at most n bytes are read, so for Sync's first reply (n 14, size 64) the limit
    // is 14. Without expected, the limit is size-1.
    uint32_t limit = expected ? std::min<uint32_t>(n, uint32_t(size)) : uint32_t(size) - 1;
    uint32_t stored = 0, dropped = 0;
    aErr result = aErrNone;
    while (stored < limit) {
        uint8_t b = 0;
        aErr err = aErrNotReady;
        // Each byte gets up to kReplyGraceMs read attempts before the reply is taken as ended.
        for (uint32_t waited = 0; err == aErrNotReady && waited < kReplyGraceMs; waited++)
            err = ReadByte(&b);
        if (err != aErrNone) {
            result = err;
            break;
        }
        // CR or LF before the first stored byte, and NUL while fewer than three bytes are stored,
        // count as noise. The 65th such byte gives aErrIO.
        bool leading = (stored == 0 && (b == '\n' || b == '\r')) || (b == 0 && stored < 3);
        if (leading && ++dropped > kMaxLeadingNoise) {
            Log::log(DEBUG_NXPSerial, "Response() gave up after %d leading line ends\n",
                     int(dropped - 1));
            result = aErrIO;
            break;
        }
        if (stored == 0 && (b == '\n' || b == '\r')) {
            Log::log(DEBUG_NXPSerial_E, b == '\n' ? "Response ignoring leading \\n\n"
                                                  : "Response ignoring leading \\r\n");
            continue;
        }
        if (b == 0 && stored < 3) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // A byte that differs from the expected one is only logged; it is still stored and the
        // read goes on.
        if (expected && b != uint8_t(expected[stored]))
            Log::log(DEBUG_NXPSerial,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     int(stored), b, isprint(b) ? b : ' ',
                     isprint(uint8_t(expected[stored])) ? expected[stored] : ' ',
                     uint8_t(expected[stored]));
        buffer[stored++] = char(b);
        if (endsLine(buffer, stored)) break;
    }
    *count = stored;
    Dump("Received:", buffer, stored);
    return result;
}

// Skips leading line ends and reads at most three digits. These are accepted only when nothing or
// exactly "\r\n" follows. So "0\r\n" gives 0 and "10\r\n" gives 10, while "0 x", "1234" and an
// empty line give -1.
int NXPSerialClass::ParseStatus(const char* line) {
    if (!line) return -1;
    const char* p = line;
    while (*p == '\r' || *p == '\n')
        p++;
    // The whole line is the code: "10" (COMPARE_ERROR) must never pass for a "0".
    int code = 0, digits = 0;
    for (; isdigit(static_cast<unsigned char>(*p)) && digits < 3; p++, digits++)
        code = code * 10 + (*p - '0');
    if (digits == 0) return -1;
    if (strcmp(p, "\r\n") != 0 && *p != 0) return -1;
    return code;
}

// Drains bytes already waiting, without waiting for more, and stops after kMaxDiscard. This keeps
// an old status from being read as the next command's answer.
void NXPSerialClass::Discard() {
    uint8_t b = 0;
    uint32_t n = 0;
    while (stream && n < kMaxDiscard && aStream_Read(stream, &b, 1) == aErrNone)
        n++;
    if (n) Log::log(DEBUG_NXPSerial_E, "Dropped %d stale bytes before a command\n", int(n));
}

// Drains stale input, sends the command, and reads one status line within budgetMs, or 100 ms when
// 0 is given. Only a status that parses to 0 returns aErrNone; any other status, or none, returns
// aErrParam. line keeps what was read so callers such as Compare can inspect it, and who, when not
// null, prefixes the log entry.
aErr NXPSerialClass::Command(const char* text, char* line, size_t size, const char* who,
                             uint32_t budgetMs) {
    if (budgetMs == 0) budgetMs = kStatusBudget;
    Discard();
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text,
                 aError_GetErrorText(err));
        return err;
    }
    uint32_t count = 0;
    err = GetLine(line, size, &count, budgetMs);
    if (err == aErrTimeout && count == 0) {
        // Late is not lost: a status that comes after the wait still answers this command
        // (and is never left to be taken for the next one's).
        Log::log(DEBUG_NXPSerial, "No status within %d ms for [%s]; waiting as long again\n",
                 int(budgetMs), printable(text, strlen(text)).c_str());
        err = GetLine(line, size, &count, budgetMs);
    }
    // A timeout that still left bytes goes on to parsing, so a bare "0" whose line end never came
    // still counts as success.
    if (err != aErrNone && err != aErrTimeout) return err;
    if (ParseStatus(line) == 0) return aErrNone;
    if (who)
        Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", who,
                 count ? GetErrorText(line) : "no answer");
    return aErrParam;
}

// Runs the handshake: '?' expects "Synchronized\r\n", which is sent back and answered with "OK",
// and then the crystal value is sent and answered with "OK". Mismatches in the first two stages
// are only logged; only the crystal's answer decides the result.
aErr NXPSerialClass::Sync() {
    char reply[64];
    uint32_t count = 0;
    const char* synchronized = "Synchronized\r\n";
    aErr err = Send("?", false);
    if (err != aErrNone) return err;
    err = Response(reply, sizeof reply, &count, synchronized, 14);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: "
                 "[%s]\n",
                 aError_GetErrorText(err), printable(reply, count).c_str());
        // No reply, or only the echoed '?', may mean a chip already past the handshake, so it is
        // probed instead of failing.
        if (count <= 1 && (count == 0 || reply[0] == '?') && InCommandMode(count == 1))
            return aErrNone;
        return err;
    }
    if (count < 14 || memcmp(reply, synchronized, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n",
                 printable(reply, count).c_str());
    if ((err = Send(synchronized, false)) != aErrNone) return err;
    // Only 13 echo bytes, up to the CR, are taken here. The LF that follows is dropped as leading
    // noise by the next Response.
    Response(reply, sizeof reply, &count, synchronized, 13);
    memset(reply, 0, sizeof reply);
    Response(reply, sizeof reply, &count, "OK\r\n", 4);
    if (count < 2 || memcmp(reply, "OK", 2) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 printable(reply, count).c_str(), "OK\\r\\n");
    char crystal[16];
    // The crystal value is sent in thousands, rounded: a value of 12.0 would give "12000\r\n".
    snprintf(crystal, sizeof crystal, "%d\r\n", int(lroundf(CRYSTAL_DEFAULT * 1000)));
    if ((err = Send(crystal, false)) != aErrNone) return err;
    // The echo is awaited up to the CR, as in the stage above.
    uint32_t echoLength = uint32_t(strlen(crystal)) - 1;
    Response(reply, sizeof reply, &count, crystal, echoLength);
    memset(reply, 0, sizeof reply);
    err = Response(reply, sizeof reply, &count, "OK\r\n", 4);
    if (err != aErrNone) return err;
    // A peer that answers something else to the crystal is no ISP bootloader in step.
    if (count < 2 || memcmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 printable(reply, count).c_str(), "OK\\r\\n");
        return aErrIO;
    }
    return aErrNone;
}

// A chip already synchronised reads '?' as the start of a command line (echoing it
// when its echo is on): ending the line must bring INVALID_COMMAND. Only a reset
// brings the handshake back, so such a chip is used as it is.
bool NXPSerialClass::InCommandMode(bool echoed) {
    // Sends a bare line end and reads up to two lines. With echo on, the first line may be the
    // echoed "\r\n". The status that follows must be 1, and echo is then set to match the chip.
    if (Send("\r\n", false) != aErrNone) return false;
    char line[32];
    uint32_t n = 0;
    for (int i = 0; i < 2; i++) {
        if (GetLine(line, sizeof line, &n, kStatusBudget) != aErrNone) return false;
        if (strcmp(line, "\r\n") == 0 && echoed) continue; // the echo of the line end
        if (ParseStatus(line) != 1) return false;
        echo = echoed;
        Log::log(DEBUG_NXPSerial, "Chip already synchronised (echo %d)\n", echoed ? 1 : 0);
        return true;
    }
    return false;
}

// Succeeds only on a status of 0.
aErr NXPSerialClass::Unlock() {
    char line[64];
    return Command("U 23130\r\n", line, sizeof line, "Unlock() ");
}

// The sector range is inclusive, and end below start is turned away before anything is sent.
aErr NXPSerialClass::Prepare(uint32_t start, uint32_t end) {
    if (end < start) return aErrParam;
    char text[48], line[64];
    snprintf(text, sizeof text, "P %u %u\r\n", start, end);
    return Command(text, line, sizeof line, "");
}

aErr NXPSerialClass::Erase(uint32_t start, uint32_t end) {
    if (end < start) return aErrParam;
    char text[48], line[64];
    snprintf(text, sizeof text, "E %u %u\r\n", start, end);
    // The wait grows with the sector count: erasing sectors 16 to 18 allows 3 ×
    // ERASE_MAX_MS_PER_SECTOR + 400 ms.
    return Command(text, line, sizeof line, "",
                   (end - start + 1) * ERASE_MAX_MS_PER_SECTOR + kTimedMarginMs);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t length) {
    // The flash address must be a multiple of 256 and the length one of four sizes. The wait
    // rounds microseconds up to whole ms: 1024 bytes allow (4 × PROGRAM_MAX_US_PER_256 + 999) /
    // 1000 + 400 ms.
    if (flashAddress % 256 != 0 ||
        (length != 256 && length != 512 && length != 1024 && length != 4096))
        return aErrParam;
    char text[64], line[64];
    snprintf(text, sizeof text, "C %u %u %u\r\n", flashAddress, ramAddress, length);
    return Command(text, line, sizeof line, "",
                   (length / 256 * PROGRAM_MAX_US_PER_256 + 999) / 1000 + kTimedMarginMs);
}

aErr NXPSerialClass::Compare(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    if (count == 0 || count % 4 != 0) return aErrParam;
    char text[64], line[64];
    snprintf(text, sizeof text, "M %u %u %u\r\n", flashAddress, ramAddress, count);
    aErr err = Command(text, line, sizeof line, "Compare() ");
    // Status 10 is COMPARE_ERROR. Its offset line is read only for the log, and the call still
    // returns aErrParam.
    if (err == aErrParam && ParseStatus(line) == 10) {
        // A mismatch is followed by the offset of the first differing byte.
        char offset[32];
        uint32_t n = 0;
        GetLine(offset, sizeof offset, &n, kStatusBudget);
        Log::log(DEBUG_NXPSerial, "Compare() mismatch at offset [%s]\n",
                 printable(offset, n).c_str());
    }
    return err;
}

aErr NXPSerialClass::WriteLines(const uint8_t* data, uint32_t from, uint32_t to) {
    // Holds the length character, four characters for each three-byte group, CR LF and NUL. Were
    // MAX_BYTES_PER_LINE 45, that is 65 bytes, and uuencode writes 61 of them before CR LF NUL.
    char line[2 + 4 * ((MAX_BYTES_PER_LINE + 2) / 3) + 3];
    while (from < to) {
        uint32_t n = std::min(MAX_BYTES_PER_LINE, to - from);
        uint32_t length = uuencode(data + from, n, line);
        memcpy(line + length, "\r\n", 3);
        // The echo follows the member flag, and a bad echo does not stop the write.
        aErr err = Send(line, echo);
        if (err != aErrNone) return err;
        from += n;
    }
    return aErrNone;
}

// After the W command, data goes out in blocks of LINES_PER_CHECKSUM lines, each followed by the
// decimal sum of the block. "OK" moves the checkpoint on, and "RESEND" rewinds to it. The
// MAX_READ_RETRY-th RESEND ends with aErrTimeout, and any other answer, an empty one included,
// gives aErrIO.
aErr NXPSerialClass::Write(uint32_t ramAddress, uint32_t count, const uint8_t* data) {
    if (aMISUSE(!data)) return aErrParam;
    if (count == 0 || count % 4 != 0) return aErrParam;
    char text[48], line[64];
    snprintf(text, sizeof text, "W %u %u\r\n", ramAddress, count);
    aErr err = Command(text, line, sizeof line, nullptr);
    if (err == aErrParam) Log::log(DEBUG_NXPSerial, "Write() Error response ==>[%s]\n", line);
    if (err != aErrNone) return err;
    uint32_t checkpoint = 0, position = 0;
    int retries = MAX_READ_RETRY;
    const uint32_t block = MAX_BYTES_PER_LINE * LINES_PER_CHECKSUM;
    while (position < count) {
        uint32_t end = std::min(count, checkpoint + block);
        if ((err = WriteLines(data, position, end)) != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "Write() data",
                     aError_GetErrorText(err));
            return err;
        }
        // position is always reset to checkpoint, so the sum covers exactly the lines of this
        // block.
        uint32_t checksum = sum(data + checkpoint, end - checkpoint);
        Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%d)\n", checksum, int(checksum));
        snprintf(text, sizeof text, "%u\r\n", checksum);
        if ((err = Send(text, echo)) != aErrNone) return err;
        // The lines may still be on their way when the host has handed them over: allow
        // for their time on the line as well as the chip's answer.
        uint32_t budget =
            kChecksumBudget + (end - position) * 4 / 3 * 10000 / std::max(baudRate, 1u);
        uint64_t start = aTime_GetMSTicks();
        uint32_t n = 0;
        err = GetLine(line, sizeof line, &n, budget);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 int(aTime_GetMSTicks() - start));
        if (err != aErrNone && err != aErrTimeout) return err;
        if (strcmp(line, "OK\r\n") == 0) {
            checkpoint = position = end;
            Log::log(DEBUG_NXPSerial_E, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     int(end), int(count), 100.0 * end / count);
        } else if (strcmp(line, "RESEND\r\n") == 0) {
            if (--retries == 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
            position = checkpoint;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n",
                     printable(line, n).c_str());
            return aErrIO;
        }
    }
    return aErrNone;
}

// Mirrors Write from the other side. After R, the chip sends LINES_PER_CHECKSUM uuencoded lines
// and a checksum line. The host answers "OK", or "RESEND" when the sum differs, and the retries
// are counted as in Write.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* data) {
    if (aMISUSE(!data)) return aErrParam;
    if (count == 0 || count % 4 != 0) return aErrParam;
    char text[48], line[128];
    snprintf(text, sizeof text, "R %u %u\r\n", address, count);
    aErr err = Command(text, line, sizeof line, "Read() ");
    if (err != aErrNone) return err;
    uint32_t checkpoint = 0, position = 0, n = 0;
    int retries = MAX_READ_RETRY;
    while (position < count) {
        for (uint32_t lines = 0; position < count && lines < LINES_PER_CHECKSUM; lines++) {
            // Any timeout here fails the read, even one that came with a partial line.
            if ((err = GetLine(line, sizeof line, &n, kStatusBudget)) != aErrNone) return err;
            // Decoding is bounded by the room left, and a line that yields nothing, such as one
            // starting with '`', is taken as an error.
            uint32_t got = uudecode(line, data + position, count - position);
            if (got == 0) return aErrIO;
            position += got;
        }
        if ((err = GetLine(line, sizeof line, &n, kStatusBudget)) != aErrNone) return err;
        uint32_t expected = uint32_t(strtoul(line, nullptr, 10));
        if (expected == sum(data + checkpoint, position - checkpoint)) {
            if ((err = Send("OK\r\n", false)) != aErrNone) return err;
            if (echo) GetEcho("OK\r\n", 3, &n);
            checkpoint = position;
            Log::log(DEBUG_NXPSerial_E, "valid receipt of %d of %d (%.0f%%) bytes\n", int(position),
                     int(count), 100.0 * position / count);
            continue;
        }
        if (--retries == 0) {
            Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
            return aErrTimeout;
        }
        if ((err = Send("RESEND\r\n", false)) != aErrNone) return err;
        if (echo) GetEcho("RESEND\r\n", 7, &n);
        // A resend rewinds to the last confirmed block, and its lines overwrite the same part of
        // data.
        position = checkpoint;
    }
    return aErrNone;
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char line[64];
    aErr err = Command(on ? "A 1\r\n" : "A 0\r\n", line, sizeof line, "SetEcho() ");
    // The member changes only on success, so later echo checks follow what the chip actually does.
    if (err == aErrNone) echo = on;
    return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char text[48], line[64];
    snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
    // Only the chip's rate changes here; the port and baudRate keep their current speed.
    return Command(text, line, sizeof line, "SetBaudRate() ");
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char text[48];
    // No status is read after G; only a failed write is reported.
    snprintf(text, sizeof text, "G %u T\r\n", address);
    aErr err = SendCommand(text, 0);
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text,
                 aError_GetErrorText(err));
    return err;
}

aErr NXPSerialClass::GetDeviceID() {
    aErr err = SendCommand("N\r\n", 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "N\\r\\n",
                 aError_GetErrorText(err));
        return err;
    }
    char line[32];
    uint32_t n = 0;
    // The first line is the status; only whether anything arrived is checked.
    err = GetLine(line, sizeof line, &n, kStatusBudget);
    // Nothing at all means no chip: an all-zero identifier would pass for a fingerprint.
    if (n == 0) return err == aErrNone ? aErrTimeout : err;
    for (int i = 0; i < 4; i++) {
        deviceId[i] = 0;
        // A line that timed out with some bytes is still parsed, and a missing one leaves 0. Base
        // 0 accepts both decimal and 0x-prefixed text.
        if (GetLine(line, sizeof line, &n, kStatusBudget) == aErrNone || n > 0)
            deviceId[i] = uint32_t(strtoul(line, nullptr, 0));
    }
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t* part) {
    aErr err = SendCommand("J\r\n", 0);
    if (err != aErrNone) return err;
    char line[32];
    uint32_t n = 0;
    // The status line is read and discarded, then the part number is parsed from the next line.
    // Read errors are ignored, and an empty line gives 0.
    GetLine(line, sizeof line, &n, kStatusBudget);
    GetLine(line, sizeof line, &n, kStatusBudget);
    if (part) *part = strtoll(line, nullptr, 0);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
             part ? static_cast<long long>(*part) : 0LL);
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor) {
    aErr err = SendCommand("K\r\n", 0);
    if (err != aErrNone) return err;
    char line[32];
    uint32_t n = 0;
    GetLine(line, sizeof line, &n, kStatusBudget);
    GetLine(line, sizeof line, &n, kStatusBudget);
    // After the status, the next two lines are parsed as major and minor. Each is cut to 8 bits,
    // so 300 would become 44.
    uint8_t a = uint8_t(strtoul(line, nullptr, 0));
    GetLine(line, sizeof line, &n, kStatusBudget);
    uint8_t b = uint8_t(strtoul(line, nullptr, 0));
    if (major) *major = a;
    if (minor) *minor = b;
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", a, b);
    return aErrNone;
}

const char* NXPSerialClass::GetErrorText(const char* line) {
    // strtol with base 0 reads a line with no digits as 0, so such a line yields the first entry.
    long code = line ? strtol(line, nullptr, 0) : -1;
    if (code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

// A linear scan up to the sentinel row. Because the test is address - start < size, it cannot
// overflow. 0x12345 falls in sector 16, 0x7FFFF in sector 29, and 0x80000 gives SECTOR_NONE.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const SectorRow* row = NXP_LPC17XX_sectors; row->start != 0xFFFFFFFF; row++)
        if (address >= row->start && address - row->start < row->size) return row->sector;
    return SECTOR_NONE;
}

// Returns the smallest allowed copy size that holds n, so 300 gives 512. Beyond 4096, n comes back
// unchanged, and CopyToFlash rejects it.
uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    for (uint32_t length : {256u, 512u, 1024u, 4096u})
        if (n <= length) return length;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", int(n));
    return n;
}

// A plain byte sum that wraps modulo 2^32: {1, 2, 255} gives 258.
uint32_t NXPSerialClass::sum(const uint8_t* data, uint32_t length) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < length; i++)
        total += data[i];
    return total;
}

// The output is one length character plus four characters for each group of three bytes, followed
// by a NUL; missing bytes in the last group count as zero. For example 43 61 74 encodes as
// "#0V%T".
uint32_t NXPSerialClass::uuencode(const uint8_t* data, uint32_t length, char* out) {
    uint32_t n = 0;
    out[n++] = sixBits(length);
    for (uint32_t i = 0; i < length; i += 3) {
        uint32_t group = uint32_t(data[i]) << 16;
        if (i + 1 < length) group |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < length) group |= data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out[n++] = sixBits(group >> shift);
    }
    out[n] = 0;
    return n;
}

uint32_t NXPSerialClass::uudecode(const char* line, uint8_t* out, uint32_t outSize) {
    if (!line || !*line) return 0;
    // Masking makes '`' decode to 0, the same as a space.
    uint32_t length = uint32_t((line[0] - 32) & 0x3F);
    if (length > outSize) return 0;
    const char* p = line + 1;
    for (uint32_t i = 0; i < length; i += 3) {
        uint32_t group = 0;
        for (int k = 0; k < 4; k++) {
            // The declared length is returned even when the line stops early.
            if (p[k] == 0 || p[k] == '\r' || p[k] == '\n') {
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                return length;
            }
            group = group << 6 | uint32_t((p[k] - 32) & 0x3F);
        }
        p += 4;
        // Only the bytes within length are stored, so "#0V%T" yields exactly 43 61 74.
        for (uint32_t k = 0; k < 3 && i + k < length; k++)
            out[i + k] = uint8_t(group >> (16 - 8 * k));
    }
    return length;
}
