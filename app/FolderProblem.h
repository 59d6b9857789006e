// FolderProblem - why a folder could not be made, in words a user can act on
#pragma once

#include <string>

// Called after making path failed: names the level that cannot be made and the
// system's reason, e.g. "cannot create /srv/store: Permission denied".
std::string FolderProblem(const std::string& path);
