// unix_directory - aDirectory's system calls: status, creation, listing, removal
#include "aDirectory.h"
#include "aMisuse.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"

// Follows symbolic links through stat, so a link to a folder counts; a null path answers false.
bool aDirectory_Exists(const char* path) {
    if (!path) return false;
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// mkdir that counts "already there as a directory" as success.
bool makeLevel(const std::string& path, uint32_t mode) {
    if (mkdir(path.c_str(), mode) == 0) return true;
    // mkdir also fails with EEXIST when a file holds the name, so the level must be checked to be
    // a folder.
    return errno == EEXIST && aDirectory_Exists(path.c_str());
}

bool isDotEntry(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

} // namespace

aErr aDirectory_Ensure(const char* path, uint32_t mode) {
    if (aMISUSE(!path) || !path[0]) return aErrParam;
    if (aDirectory_Exists(path)) return aErrNone;
    std::string full(path);
    aErr result = aErrNone;
    // Starting the search at index 1 skips a leading slash: for "/a/b" the loop makes "/a", and
    // the line after the loop makes "/a/b".
    for (size_t next = full.find('/', 1); next != std::string::npos;
         next = full.find('/', next + 1)) {
        // For "a//b" the second slash would give "a/", which names the level just handled.
        if (full[next - 1] == '/') continue; // doubled separator
        std::string level = full.substr(0, next);
        if (aDirectory_Exists(level.c_str())) continue;
        // The first level that cannot be made stops the walk; the full path is still tried below.
        if (!makeLevel(level, mode)) {
            result = aErrPermission;
            break;
        }
    }
    if (!makeLevel(full, mode)) result = aErrPermission;
    // The answer rests on the folder existing at the end, so a folder made meanwhile by another
    // process counts as success.
    return aDirectory_Exists(path) ? aErrNone : result;
}

// Walks up to the highest missing level below the deepest existing ancestor, or to an ancestor
// that is a file. For "/x/y/z" with only "/x" present, the probe is "/x/y".
void aDirectory_EnsureProblem(const char* path, char* text, size_t size) {
    if (!text || size == 0) return;
    // The first level that is missing is the one whose creation failed; making it
    // again yields the system's reason (no permission, read-only, a file in the way).
    std::string level = path ? path : "";
    struct stat st;
    for (;;) {
        size_t cut = level.find_last_of('/');
        // A cut at 0 means the parent is the root, and a path with no slash has no parent to test,
        // so the walk stops.
        if (cut == std::string::npos || cut == 0) break;
        std::string parent = level.substr(0, cut);
        if (stat(parent.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) level = parent;
            break;
        }
        level = parent;
    }
    if (stat(level.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        snprintf(text, size, "%s is not a folder", level.c_str());
    } else if (mkdir(level.c_str(), 0755) == 0) {
        rmdir(level.c_str());
        snprintf(text, size, "cannot create %s", path ? path : "");
    } else {
        snprintf(text, size, "cannot create %s: %s", level.c_str(), strerror(errno));
    }
}

// Every entry, "." and ".." included, is joined to path and checked with stat. Entries whose
// joined path does not fit or cannot be checked are skipped. A false from the callback stops the
// listing, which still answers aErrNone.
aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* context) {
    if (aMISUSE(!path || !callback)) return aErrParam;
    DIR* dir = opendir(path);
    if (!dir) return aErrNotFound;
    aDirectoryListData entry;
    while (struct dirent* d = readdir(dir)) {
        if (aDirectory_JoinPath(entry.path, sizeof entry.path, path, d->d_name) != aErrNone)
            continue;
        struct stat st;
        if (stat(entry.path, &st) != 0) continue;
        // Sizes of 4 GiB or more wrap in the 32-bit field.
        entry.size = uint32_t(st.st_size);
        entry.isDirectory = S_ISDIR(st.st_mode);
        if (!callback(&entry, context)) break;
    }
    closedir(dir);
    return aErrNone;
}

aErr aDirectory_Delete(const char* path) {
    if (aMISUSE(!path)) return aErrParam;
    // rmdir removes only an empty folder; every failure is reported as aErrUnknown.
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

namespace {

// Depth first; answers false when a file could not be removed, which ends the walk.
bool deleteBelow(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return true;
    bool ok = true;
    while (ok) {
        struct dirent* e = readdir(d);
        if (!e) break;
        if (isDotEntry(e->d_name)) continue;
        std::string child = dir + "/" + e->d_name;
        struct stat st;
        // lstat keeps a symbolic link to a folder from being followed, so the link itself is
        // unlinked.
        if (lstat(child.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            ok = deleteBelow(child);
            // A failed rmdir of a subfolder is not reported; the final rmdir in
            // aDirectory_DeleteTree then fails on the folder above it.
            rmdir(child.c_str());
        } else if (unlink(child.c_str()) != 0) {
            Log::log(0, "aDirectory_DeleteTree: %s\n---error unlink-ing file [%s]\n",
                     strerror(errno), child.c_str());
            ok = false;
        }
    }
    closedir(d);
    return ok;
}

} // namespace

aErr aDirectory_DeleteTree(const char* path) {
    if (aMISUSE(!path)) return aErrParam;
    // The opendir probe tells a missing or unreadable path (aErrNotFound) apart from one that
    // could not be emptied; only the last rmdir decides success.
    DIR* d = opendir(path);
    if (!d) return aErrNotFound;
    closedir(d);
    deleteBelow(path);
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_CWD(char* buffer, size_t size) {
    if (aMISUSE(!buffer || size == 0)) return aErrParam;
    // getcwd fails with ERANGE when the buffer is too short, and that is also answered as
    // aErrParam.
    return getcwd(buffer, size) ? aErrNone : aErrParam;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size) {
    if (aMISUSE(!buffer || size == 0)) return aErrParam;
    // readlink writes no terminator, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n < 0) {
        buffer[0] = '\0';
        return aErrRead;
    }
    buffer[n] = '\0';
    return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size) {
    if (aMISUSE(!buffer || size == 0)) return aErrParam;
    buffer[0] = '\0';
    const char* home = nullptr;
    struct passwd pw;
    struct passwd* found = nullptr;
    // Holds the strings of the passwd entry. A failed lookup, or an entry with an empty home,
    // falls back to the HOME variable.
    char scratch[4096];
    if (getpwuid_r(getuid(), &pw, scratch, sizeof scratch, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0])
        home = found->pw_dir;
    else
        home = getenv("HOME");
    if (!home || !home[0]) return aErrNotFound;
    // A cut-off home would put the store somewhere the user never chose.
    size_t length = strlen(home);
    // For the home "/home/u" (7 characters), size 8 copies it whole; size 7 copies 6 characters
    // and answers aErrOverrun.
    size_t copied = length < size ? length : size - 1;
    memcpy(buffer, home, copied);
    buffer[copied] = '\0';
    return length < size ? aErrNone : aErrOverrun;
}
