#pragma once
// The settings folder of the user the process runs as ("<home>/.tarnwell"), which a sync task
// never lists, watches or syncs under any name: the daemon's own log and token files would be
// uploaded, and each line the daemon logs about its log would change the log again. Its own
// name is skipped by IsSkippedName; a link, or a bind mount, reaches it under another one.

#include <sys/stat.h>

#include <string>

#include "storage/folder_identity.h"

class SettingsFolder {
  public:
    // No settings folder: nothing is held by it.
    SettingsFolder() = default;
    // The current user's, as it is now; none when the user, the home or the folder cannot be
    // read.
    static SettingsFolder OfCurrentUser();
    // The folder at `path` (a resolved path); none when it cannot be read.
    static SettingsFolder At(const std::string& path);

    // The open entry `fd`, whose status is `status`, is the settings folder or lies below it,
    // by its identity or by the path read from the descriptor. The read costs a system call:
    // listings ask it for links and for the folder listed, never for each plain entry.
    bool Holds(int fd, const struct stat& status) const;
    // The folder whose status is `status` is the settings folder itself.
    bool Is(const struct stat& status) const;
    bool Empty() const { return strPath.empty(); }

  private:
    std::string strPath;
    FolderIdentity identity;
};
