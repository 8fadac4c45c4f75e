#pragma once
// Files that root creates in a folder that belongs to another user go to that folder's
// owner, so the user's own processes can still open, replace and lock them.

#include <string>

// Gives the file open at `fd`, just created at `path`, to the owner (uid and group) of the
// folder that holds `path` when this thread acts as root on files and the folder is not
// root's. Returns 0 or the errno of the failed step.
int Hand_To_Folder_Owner(int fd, const std::string& path);
