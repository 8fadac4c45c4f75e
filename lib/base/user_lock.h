#pragma once
// A lock file in a user's folder, opened as that user: root never creates or follows a path
// there that the user could not.

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/fdlock.h"

// Takes an FDLock on `path` (flock bits as FDLock takes them) as `user`, then switches back;
// the lock is held until the result is destroyed. Raises what AsUser and FDLock raise.
std::unique_ptr<FDLock> LockAsUser(const std::string& user, const std::string& path, int mode,
                                   mode_t fileMode);
