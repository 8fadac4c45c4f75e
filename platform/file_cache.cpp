/*
 * Takes the snapshot of a file that FileCache compares to decide whether to load again.
 */
#include "platform/file_cache.h"

#include <cerrno>

FileIdentity FileIdentity::Of(const std::string& path) {
    FileIdentity identity;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        identity.iError = errno;
        return identity;
    }
    identity.bExists = true;
    identity.dev = status.st_dev;
    identity.ino = status.st_ino;
    identity.size = status.st_size;
    identity.mtime = status.st_mtim;
    return identity;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
    // iError is left out: two failed stats compare equal whatever their errno, since their other
    // fields keep the zero defaults.
    return bExists == other.bExists && dev == other.dev && ino == other.ino && size == other.size &&
           mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
}
