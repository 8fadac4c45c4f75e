/*
 * Walks a local tree with an explicit stack, giving each folder with a sub-second modification
 * time a new one.
 */
#include "folder_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/clock.h"

namespace {

void Restamp(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
    if (status.st_mtim.tv_nsec == 0) return;
    // UTIME_OMIT leaves the access time as it is; the zero nanoseconds mark the folder as set, so
    // the check above passes over it next time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {Clock().FileTimeNow(), 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

void RestampFolders(const std::string& root) {
    std::vector<std::string> folders{root};
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        Restamp(folder);
        std::error_code error;
        for (std::filesystem::directory_iterator entries(folder, error), end;
             !error && entries != end; entries.increment(error)) {
            const std::string name = entries->path().filename();
            // The engine keeps its temporary folders out of the index.
            if (name.starts_with(".@")) continue;
            // is_directory follows links, so links are ruled out first: otherwise the walk could
            // leave the tree or go round in a loop.
            if (!entries->is_symlink(error) && entries->is_directory(error)) {
                folders.push_back(entries->path());
            }
        }
    }
}
