// unix_atomicfile - aAtomicFile with mkstemp, fsync and rename
#include "aAtomicFile.h"
#include "aMisuse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr time_t kStaleSeconds = 5 * 60;

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// The rename itself must reach the disk too, or a crash may bring back the old name.
void syncFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

std::string nameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary name as aAtomicFile_Write makes it: ".NAME.tmp." and six characters.
bool isTemporaryName(const char* name) {
    static const char kMark[] = ".tmp.";
    size_t n = strlen(name), mark = sizeof kMark - 1;
    return name[0] == '.' && n > 1 + mark + 6 && strncmp(name + n - 6 - mark, kMark, mark) == 0;
}

// A crash between creating and renaming leaves a temporary file behind; one older
// than any write could take is nobody's, so a write into the folder removes it.
void removeStaleTemporaries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    time_t limit = time(nullptr) - kStaleSeconds;
    while (struct dirent* entry = readdir(dir)) {
        struct stat st;
        if (!isTemporaryName(entry->d_name) ||
            fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_mtime < limit) unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

} // namespace

aErr aAtomicFile_Write(const char* path, const uint8_t* data, size_t length) {
    if (aMISUSE(!path || (!data && length > 0))) return aErrParam;
    if (!path[0]) return aErrParam;
    std::string target(path);
    std::string folder = folderOf(target);
    removeStaleTemporaries(folder);
    // The leading dot keeps a leftover out of every listing of BIRD and settings files.
    std::string tmpl = folder + "/." + nameOf(target) + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return aErrNotFound;
    struct stat st;
    mode_t mode = stat(path, &st) == 0 ? (st.st_mode & 07777) : 0644;
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, data, length) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok && rename(name.data(), path) == 0) {
        syncFolder(folder);
        return aErrNone;
    }
    unlink(name.data());
    return aErrIO;
}
