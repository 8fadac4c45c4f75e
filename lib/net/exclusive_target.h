#pragma once
// Write targets for downloads: a new file under a unique name in a folder held by
// descriptor, created exclusively and never through a symbolic link, so that nothing planted
// in the folder can redirect the write into another file and a name swapped above the folder
// leads nowhere the write goes. The caller keeps writing through the descriptor and never
// reopens the file by name.

#include <sys/types.h>

#include <string>

#include "base/autofd.h"

// The mode of a file that a download makes in a user's tree, before the umask: what the files
// that are uploaded from there have, so that a file that went up and came back down reads the
// same to the user's other programs.
constexpr mode_t kNewFileMode = 0644;

// Opens the folder at `path` for CreateExclusiveTarget, not through a link: the descriptor,
// or a raised std::system_error with errno. For callers that hold no descriptor of their
// working folder (programs that never place a download).
int OpenTargetFolder(const std::string& path);

// Creates "<prefix><unique suffix>" in the folder open at `folderFD` with
// O_CREAT|O_EXCL|O_NOFOLLOW, mode kNewFileMode, for reading and writing. On success `fd` owns the
// descriptor and the file's name in the folder is returned; a failure raises
// std::system_error with errno.
std::string CreateExclusiveTarget(int folderFD, const std::string& prefix, AutoFD& fd);

// Whether `name` has the form of the names CreateExclusiveTarget makes, whatever the prefix:
// what a cleaner of a download folder may take for a download of ours.
bool IsExclusiveTargetName(const std::string& name);
