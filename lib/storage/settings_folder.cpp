/*
 * Ties the settings folder to both its resolved path and its device and inode pair. OfCurrentUser
 * resolves the path and At records it together with the identity. Is compares the identity alone,
 * while Holds also asks the kernel for the path of an open descriptor.
 */
#include "storage/settings_folder.h"

#include <unistd.h>

#include <exception>

#include "base/paths.h"

namespace {

constexpr char kSettingsName[] = ".tarnwell";

bool IsAtOrBelow(const std::string& path, const std::string& folder) {
    if (path.compare(0, folder.size(), folder) != 0) return false;
    // The character after the prefix decides: "/h/.tarnwell/log" is below "/h/.tarnwell", but
    // "/h/.tarnwell2" only shares its beginning.
    return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace

SettingsFolder SettingsFolder::OfCurrentUser() {
    try {
        return At(Realpath(Path_Join(Get_Home_Path(Get_Current_User()), kSettingsName)));
    } catch (const std::exception&) {
        // No user, no home or no settings folder: a link cannot lead into what is not there.
        return SettingsFolder();
    }
}

SettingsFolder SettingsFolder::At(const std::string& path) {
    SettingsFolder folder;
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return folder;
    folder.strPath = path;
    folder.identity = FolderIdentity::Of(status);
    return folder;
}

bool SettingsFolder::Is(const struct stat& status) const {
    return !Empty() && status.st_dev == identity.dev && status.st_ino == identity.ino;
}

bool SettingsFolder::Holds(int fd, const struct stat& status) const {
    if (Empty()) return false;
    if (Is(status)) return true;
    char target[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no ending NUL, so the string is built from the returned length.
    const ssize_t length = readlink(proc.c_str(), target, sizeof(target) - 1);
    return length > 0 && IsAtOrBelow(std::string(target, static_cast<size_t>(length)), strPath);
}
