#pragma once
// Write targets for downloads: a new file under a unique name in a folder, created
// exclusively and never through a symbolic link, so that nothing planted in the folder can
// redirect the write into another file. The caller keeps writing through the descriptor and
// never reopens the file by name.

#include <string>

#include "base/autofd.h"

// Creates "<folder>/<prefix><unique suffix>" with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0700, for
// reading and writing, opening the folder itself without following a link. On success `fd`
// owns the descriptor and the file's path is returned; a failure raises std::system_error
// with errno.
std::string CreateExclusiveTarget(const std::string& folder, const std::string& prefix,
                                  AutoFD& fd);
