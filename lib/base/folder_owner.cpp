#include "base/folder_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/as_user.h"
#include "base/paths.h"

int Hand_To_Folder_Owner(int fd, const std::string& path) {
    // A thread that acts as a user already creates the user's files.
    if (Thread_Fs_Uid() != 0) return 0;
    struct stat folder;
    if (stat(Dirname(path).c_str(), &folder) != 0) return errno;
    if (folder.st_uid == 0) return 0;
    return fchown(fd, folder.st_uid, folder.st_gid) == 0 ? 0 : errno;
}
