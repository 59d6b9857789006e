// unix_file - aFile on the C library's buffered streams
#include "aFile.h"
#include "aMisuse.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"

namespace {
// Set in marker only while a record is open, so every call can reject a null or closed record
// through aVALIDFILE.
constexpr uint16_t kFileMarker = 0xFEED;
}

struct aFile {
    uint16_t marker; // kFileMarker while open, 0 after close
    FILE* stream;
    aFileMode mode;
};

#define aVALIDFILE(f) ((f) != nullptr && (f)->marker == kFileMarker)

namespace {

// strnlen stops after aFILE_MAX_PATH + 1 characters, which is enough to tell that a name is too
// long.
bool pathTooLong(const char* path) {
    return strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH;
}

// Append mode opens the file with "a+b", so it allows both reading and writing.
bool readable(const aFile* f) {
    return f->mode == aFileModeReadOnly || f->mode == aFileModeAppend;
}

bool writable(const aFile* f) {
    return f->mode == aFileModeWriteOnly || f->mode == aFileModeAppend;
}

} // namespace

// False for null, too-long or missing paths and for folders; any other kind of file answers true.
bool aFile_Exists(const char* path) {
    if (!path || pathTooLong(path)) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

namespace {

// The one place an open's errno becomes a reason; the raw number goes to the trace.
aErr openReason(int error) {
    Log::log(DEBUG_Attributes, "aFile: open failed, errno %d (%s)\n", error, strerror(error));
    switch (error) {
    case ENOENT:
    // ENOTDIR means a part of the path is a file, which is reported the same as a missing file.
    case ENOTDIR:
        return aErrNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return aErrPermission;
    case ENOMEM:
        return aErrMemory;
    case ENAMETOOLONG:
        return aErrFileNameLength;
    default:
        return aErrIO;
    }
}

} // namespace

aErr aFile_OpenReason(const char* path, aFileMode mode, aFileRef* file) {
    if (aMISUSE(!file || !path)) return aErrParam;
    if (!path[0]) return aErrParam; // an empty name can come from the command line
    if (pathTooLong(path)) return aErrFileNameLength;
    if (aMISUSE(mode != aFileModeReadOnly && mode != aFileModeWriteOnly && mode != aFileModeAppend))
        return aErrParam;
    const char* fmode;
    switch (mode) {
    case aFileModeReadOnly:
        fmode = "rb";
        break;
    case aFileModeWriteOnly:
        fmode = "wb";
        break;
    case aFileModeAppend:
        // With "a+b" every write goes to the end of the file whatever the position; reads start
        // from the current position.
        fmode = "a+b";
        break;
    default:
        return aErrParam;
    }
    // calloc leaves the marker at zero, so the record is not valid until the stream is open.
    aFile* f = static_cast<aFile*>(calloc(1, sizeof(aFile)));
    if (!f) return aErrMemory;
    f->stream = fopen(path, fmode);
    if (!f->stream) {
        // errno is saved before free, which may change it.
        aErr why = openReason(errno);
        free(f);
        return why;
    }
    // Moves the position to the end, so reads, aFile_GetPosition and aFile_Seek start from the end
    // of the file.
    if (mode == aFileModeAppend) fseek(f->stream, 0, SEEK_END);
    f->mode = mode;
    f->marker = kFileMarker;
    *file = f;
    return aErrNone;
}

// Drops the reason: null on any failure.
aFileRef aFile_Open(const char* path, aFileMode mode) {
    aFileRef file = nullptr;
    return aFile_OpenReason(path, mode, &file) == aErrNone ? file : nullptr;
}

aErr aFile_CheckOwnerOnly(const char* path) {
    if (aMISUSE(!path) || !path[0]) return aErrParam;
    struct stat st = {};
    if (stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? aErrNotFound : aErrRead;
    if (st.st_uid != geteuid()) return aErrPermission;
    // For example, mode 0640 answers aErrMode and 0600 answers aErrNone. Another owner is reported
    // before the mode is checked.
    return st.st_mode & (S_IRWXG | S_IRWXO) ? aErrMode : aErrNone;
}

aErr aFile_CreateOwnerOnly(const char* path, const uint8_t* data, size_t length) {
    if (aMISUSE(!path || (!data && length)) || !path[0]) return aErrParam;
    // O_EXCL never opens an existing file. The umask can only remove bits from 0600.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        int error = errno;
        Log::log(DEBUG_Attributes, "aFile: create failed, errno %d (%s)\n", error, strerror(error));
        if (error == EEXIST) return aErrDuplicate;
        if (error == ENOENT || error == ENOTDIR) return aErrNotFound;
        return error == EACCES || error == EPERM || error == EROFS ? aErrPermission : aErrIO;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes ends the loop rather than retrying forever.
        if (n <= 0) break;
        done += size_t(n);
    }
    bool ok = close(fd) == 0 && done == length;
    // A short or failed write removes the file, so no partial file is left under the name.
    if (!ok) unlink(path);
    return ok ? aErrNone : aErrWrite;
}

aErr aFile_Close(aFileRef* file) {
    if (aMISUSE(!file)) return aErrParam;
    if (!*file) return aErrParam; // a second close is harmless
    aFile* f = *file;
    *file = nullptr;
    if (aMISUSE(!aVALIDFILE(f))) return aErrParam;
    // The C library releases the stream even when fclose fails, so the record is freed either way.
    int rc = fclose(f->stream);
    f->marker = 0;
    free(f);
    return rc == 0 ? aErrNone : aErrIO;
}

aErr aFile_Read(aFileRef f, uint8_t* buffer, size_t length, size_t* count) {
    if (aMISUSE(!aVALIDFILE(f))) return aErrParam;
    if (count) *count = 0;
    if (!readable(f)) return aErrMode;
    if (aMISUSE(!buffer)) return aErrParam;
    size_t n = fread(buffer, 1, length, f->stream);
    if (count) *count = n;
    // A short read that gets some bytes answers aErrNone with count set; only an empty read is
    // told apart as end of file or error.
    if (n == 0 && length > 0) return ferror(f->stream) ? aErrIO : aErrEOF;
    return aErrNone;
}

aErr aFile_Write(aFileRef f, const uint8_t* data, size_t length, size_t* count) {
    if (aMISUSE(!aVALIDFILE(f))) return aErrParam;
    if (count) *count = 0;
    if (!writable(f)) return aErrMode;
    if (aMISUSE(!data)) return aErrParam;
    size_t n = fwrite(data, 1, length, f->stream);
    if (count) *count = n;
    if (n == 0 && length > 0) return aErrIO;
    return aErrNone;
}

aErr aFile_GetSize(aFileRef f, size_t* size) {
    if (aMISUSE(!aVALIDFILE(f))) return aErrParam;
    if (aMISUSE(!size)) return aErrParam;
    *size = 0;
    // Finds the size by seeking to the end and then back to the saved position, so the caller's
    // position is kept.
    long here = ftell(f->stream);
    if (here < 0 || fseek(f->stream, 0, SEEK_END) != 0) return aErrIO;
    long end = ftell(f->stream);
    if (fseek(f->stream, here, SEEK_SET) != 0 || end < 0) return aErrIO;
    *size = size_t(end);
    return aErrNone;
}

aErr aFile_Seek(aFileRef f, long offset, int origin) {
    // Origins 0, 1 and 2 follow the order of SEEK_SET, SEEK_CUR and SEEK_END.
    if (aMISUSE(!aVALIDFILE(f) || origin < 0 || origin > 2)) return aErrParam;
    size_t size = 0;
    aErr err = aFile_GetSize(f, &size);
    if (err != aErrNone) return err;
    long base;
    switch (origin) {
    case 0:
        base = 0;
        break;
    case 1:
        base = ftell(f->stream);
        break;
    case 2:
        base = long(size);
        break;
    default:
        return aErrParam;
    }
    if (base < 0) return aErrIO;
    long target = base + offset;
    // Seeking to exactly the size is allowed; beyond it is not. With size 100 and the position at
    // 40, origin 1 with offset 70 gives 110, which answers aErrRange.
    if (target < 0 || size_t(target) > size) return aErrRange;
    return fseek(f->stream, target, SEEK_SET) == 0 ? aErrNone : aErrIO;
}

aErr aFile_ReadLine(aFileRef f, char* buffer, size_t size, size_t* length) {
    if (aMISUSE(!aVALIDFILE(f))) return aErrParam;
    if (aMISUSE(!buffer || size < 2)) return aErrParam;
    if (length) *length = 0;
    buffer[0] = '\0';
    if (!readable(f)) return aErrMode;
    if (!fgets(buffer, int(size), f->stream)) {
        buffer[0] = '\0';
        return feof(f->stream) ? aErrEOF : aErrIO;
    }
    size_t n = strlen(buffer);
    if (length) *length = n;
    // A full buffer without a newline means the line goes on. For size 8, "abcdefg" with no
    // newline gives n = 7 and aErrOverrun, even when it is the last line.
    if (n == size - 1 && buffer[n - 1] != '\n') return aErrOverrun;
    return aErrNone;
}

aErr aFile_Printf(aFileRef f, const char* format, ...) {
    if (aMISUSE(!aVALIDFILE(f))) return aErrParam;
    if (!writable(f)) return aErrMode;
    if (aMISUSE(!format)) return aErrParam;
    va_list args;
    va_start(args, format);
    int rc = vfprintf(f->stream, format, args);
    va_end(args);
    return rc < 0 ? aErrIO : aErrNone;
}

aErr aFile_SetUnbuffered(aFileRef f) {
    if (aMISUSE(!aVALIDFILE(f))) return aErrParam;
    if (!writable(f)) return aErrMode;
    return setvbuf(f->stream, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

aErr aFile_GetPosition(aFileRef f, size_t* position) {
    if (aMISUSE(!aVALIDFILE(f))) return aErrParam;
    if (aMISUSE(!position)) return aErrParam;
    long here = ftell(f->stream);
    if (here < 0) return aErrIO;
    if (here > 0) *position = size_t(here);
    return aErrNone;
}

aErr aFile_Sync(aFileRef f) {
    if (aMISUSE(!aVALIDFILE(f))) return aErrParam;
    // fflush passes the library's buffer to the system, and fsync then moves the data to the disk;
    // both steps are needed.
    if (fflush(f->stream) != 0) return aErrIO;
    return fsync(fileno(f->stream)) == 0 ? aErrNone : aErrIO;
}

aErr aFile_Delete(const char* path) {
    if (aMISUSE(!path)) return aErrParam;
    if (pathTooLong(path)) return aErrFileNameLength;
    // unlink removes files only; a folder ends in one of the error answers below.
    if (unlink(path) == 0) return aErrNone;
    switch (errno) {
    case ENOENT:
        return aErrNotFound;
    case EACCES:
    case EPERM:
        return aErrPermission;
    default:
        return aErrIO;
    }
}
