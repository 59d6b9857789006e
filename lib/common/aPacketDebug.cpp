// aPacketDebug - a ring of the newest packets a link sent and received
#include "aPacketDebug.h"
#include "aMisuse.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Bytes held, counting wraparound: with size 8, head 6 and tail 2 it is (2 + 8 - 6) % 8 = 4. head
// equal to tail reads as empty, which is why Put always leaves at least one byte unused.
size_t used(const aPacketLog* log) {
    return (log->tail + log->size - log->head) % log->size;
}

size_t freeSpace(const aPacketLog* log) {
    return log->size - used(log);
}

void advance(const aPacketLog* log, size_t* index, size_t by) {
    *index = (*index + by) % log->size;
}

// The record at head keeps its payload length in its second byte, so skipping 2 + length bytes
// lands head on the next record's direction byte.
void dropOldest(aPacketLog* log) {
    size_t length = log->data[(log->head + 1) % log->size];
    advance(log, &log->head, 2 + length);
}

// Destroy clears check, so a log that went through Destroy fails this test.
bool valid(const aPacketLog* log) {
    return log != nullptr && log->check == aPACKETLOG_CHECK && log->data != nullptr &&
           log->size >= 2;
}

} // namespace

aPacketLog* aPacketLog_Create(size_t size) {
    if (size < 2 || size > aPACKETLOG_MAX_SIZE) return nullptr;
    // calloc zeroes head and tail, so the new log starts empty.
    aPacketLog* log = static_cast<aPacketLog*>(calloc(1, sizeof(aPacketLog)));
    if (!log) return nullptr;
    log->data = static_cast<uint8_t*>(calloc(1, size));
    if (!log->data) {
        free(log);
        return nullptr;
    }
    log->size = size;
    log->check = aPACKETLOG_CHECK;
    return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, size_t length, const uint8_t* bytes) {
    if (aMISUSE(!valid(log) || (!bytes && length > 0))) return aErrParam;
    if (length > 255) return aErrParam;
    size_t record = length + 2;
    // Drops whole records until free space is strictly larger than the record. Example: with size
    // 8 and one 3-byte packet held (free 3), a second 3-byte packet (record 5) drops the first,
    // leaving free 8. When the ring is no larger than the record, nothing is dropped and the next
    // check answers aErrOverrun.
    while (log->size > record && freeSpace(log) <= record && log->head != log->tail)
        dropOldest(log);
    if (freeSpace(log) <= record) return aErrOverrun;
    log->data[log->tail] = direction;
    advance(log, &log->tail, 1);
    // The length fits one byte, since longer packets were refused above.
    log->data[log->tail] = uint8_t(length);
    advance(log, &log->tail, 1);
    for (size_t i = 0; i < length; i++) {
        log->data[log->tail] = bytes[i];
        advance(log, &log->tail, 1);
    }
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, size_t* length, uint8_t* buffer) {
    if (aMISUSE(!valid(log) || !direction || !length || (!buffer && *length > 0))) return aErrParam;
    if (log->head == log->tail) return aErrNotFound;
    size_t capacity = *length;
    size_t n = log->data[(log->head + 1) % log->size];
    *length = n;
    // *length already holds the size needed, so the caller can retry with a larger buffer; head
    // stays put and the record is kept.
    if (n > capacity) return aErrOverrun;
    *direction = log->data[log->head];
    for (size_t i = 0; i < n; i++)
        buffer[i] = log->data[(log->head + 2 + i) % log->size];
    advance(log, &log->head, 2 + n);
    return aErrNone;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
    // A null handle is a second destroy, which is harmless; a bad marker is not.
    if (aMISUSE(!log || (*log && !valid(*log)))) return aErrParam;
    if (!*log) return aErrParam;
    (*log)->check = 0;
    free((*log)->data);
    free(*log);
    *log = nullptr;
    return aErrNone;
}

aErr aPacketLog_WriteLine(aFileRef file, uint8_t direction, size_t length, const uint8_t* bytes) {
    if (aMISUSE(!bytes && length > 0)) return aErrParam;
    // One write per line, so a line is never split by another writer.
    std::string line = std::to_string(length) + (direction == aPACKETLOG_OUT ? " > " : " < ");
    char hex[8];
    for (size_t i = 0; i < length; i++) {
        // Text bytes go into the line as they are, including a stored NUL.
        if (direction == aPACKETLOG_TEXT) {
            line += char(bytes[i]);
        } else {
            snprintf(hex, sizeof hex, "0x%X ", bytes[i]);
            line += hex;
        }
    }
    line += "\r\n";
    size_t written = 0;
    aErr err =
        aFile_Write(file, reinterpret_cast<const uint8_t*>(line.data()), line.size(), &written);
    // A short write counts as aErrIO even when aFile_Write itself reported no error.
    if (err == aErrNone && written != line.size()) return aErrIO;
    return err;
}
