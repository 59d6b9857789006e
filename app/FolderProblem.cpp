// FolderProblem - why a folder could not be made, in words a user can act on
#include "FolderProblem.h"

#include "aDirectory.h"

std::string FolderProblem(const std::string& path) {
    char text[aDIRECTORY_PATH_MAX + 128];
    aDirectory_EnsureProblem(path.c_str(), text, sizeof text);
    return text;
}
