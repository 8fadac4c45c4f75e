#pragma once
// A folder known by what it is rather than by where it is: another folder put at the same
// path, or the folder beneath a volume that is no longer mounted, has another device or inode.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

struct FolderIdentity {
    dev_t dev = 0;
    ino_t ino = 0;

    static FolderIdentity Of(const struct stat& status) { return {status.st_dev, status.st_ino}; }
    // "<device>:<inode>", the form the index keeps.
    std::string Text() const;
};

// The open folder `folderFD` (whose status is `status`) lies on a device of its own, apart
// from its parent's: a volume is mounted there. A bind mount keeps the device and is not told
// here. False when the parent cannot be read.
bool HasOwnDevice(int folderFD, const struct stat& status);
