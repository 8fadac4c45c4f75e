#include "storage/folder_identity.h"

#include <fcntl.h>

std::string FolderIdentity::Text() const {
    return std::to_string(static_cast<unsigned long long>(dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(ino));
}

bool HasOwnDevice(int folderFD, const struct stat& status) {
    // ".." of a volume's top folder is the mount point's parent, on the device around it.
    struct stat parent;
    if (fstatat(folderFD, "..", &parent, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return parent.st_dev != status.st_dev;
}
