// FolderProblem - why a folder could not be made, in words a user can act on
#include "FolderProblem.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

std::string FolderProblem(const std::string& path) {
    // The first level that is missing is the one whose creation failed; making it
    // again yields the system's reason (no permission, read-only, a file in the way).
    std::string level = path;
    struct stat st;
    for (;;) {
        size_t cut = level.find_last_of('/');
        if (cut == std::string::npos || cut == 0) break;
        std::string parent = level.substr(0, cut);
        if (stat(parent.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return parent + " is not a folder";
            break;
        }
        level = parent;
    }
    if (stat(level.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return level + " is not a folder";
    if (mkdir(level.c_str(), 0755) == 0) {
        rmdir(level.c_str());
        return "cannot create " + path;
    }
    return "cannot create " + level + ": " + strerror(errno);
}
