#include "engine/stale_temp_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/autofd.h"
#include "base/beneath.h"
#include "base/log.h"

namespace {

constexpr const char* kTempPrefix = ".@tarnwell_temp_";

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

bool AllDigits(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The pid of a temporary folder's name, or 0 when the name is not one.
pid_t PidOfTempName(const char* name) {
    const size_t prefix = strlen(kTempPrefix);
    if (strncmp(name, kTempPrefix, prefix) != 0) return 0;
    std::string rest = name + prefix;
    const size_t underscore = rest.find('_');
    if (underscore != std::string::npos) {
        if (!AllDigits(rest.substr(underscore + 1))) return 0;
        rest.resize(underscore);
    }
    return AllDigits(rest) ? static_cast<pid_t>(std::stol(rest)) : 0;
}

std::string ExecutableOf(const std::string& proc) {
    char target[4096];
    const ssize_t length = readlink((proc + "/exe").c_str(), target, sizeof(target) - 1);
    if (length <= 0) return "";
    return std::string(target, static_cast<size_t>(length));
}

// Empties and removes the folder `name` in `dirFD`. Each folder is opened beneath the one
// that holds it and never through a link; a link inside is removed, never followed.
void RemoveFolderAt(int dirFD, const char* name) {
    AutoFD folder(OpenFolderAt(dirFD, name));
    if (folder.fd < 0) return;
    const int listFD = dup(folder.fd);
    std::unique_ptr<DIR, DirCloser> dir(listFD >= 0 ? fdopendir(listFD) : nullptr);
    if (!dir) {
        if (listFD >= 0) close(listFD);
        return;
    }
    while (struct dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(folder.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            RemoveFolderAt(folder.fd, entry->d_name);
        } else {
            unlinkat(folder.fd, entry->d_name, 0);
        }
    }
    if (unlinkat(dirFD, name, AT_REMOVEDIR) != 0) {
        LogPrintf("rmdir %s %s\n", name, strerror(errno));
    }
}

}  // namespace

void RemoveStaleTempDirs(const std::string& localRoot) {
    AutoFD root(open(localRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return;
    const int listFD = dup(root.fd);
    std::unique_ptr<DIR, DirCloser> dir(listFD >= 0 ? fdopendir(listFD) : nullptr);
    if (!dir) {
        if (listFD >= 0) close(listFD);
        return;
    }
    const std::string self = ExecutableOf("/proc/self");
    while (struct dirent* entry = readdir(dir.get())) {
        const pid_t pid = PidOfTempName(entry->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        struct stat st {};
        if (fstatat(root.fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        // A daemon of this program that runs now may be filling it (another connection with
        // the same folder); a pid that ended or went to another program left it behind.
        if (!self.empty() && ExecutableOf("/proc/" + std::to_string(pid)) == self) continue;
        LogPrintf("Remove stale temp dir %s/%s\n", localRoot.c_str(), entry->d_name);
        RemoveFolderAt(root.fd, entry->d_name);
    }
}
