#include "engine/stale_temp_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/autofd.h"
#include "base/beneath.h"
#include "base/log.h"
#include "engine/temp_folder.h"

namespace {

constexpr const char* kTempPrefix = ".@tarnwell_temp_";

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

}  // namespace

void RemoveStaleTempDirs(int rootFD) {
    DirStream dir = ListFolderAt(rootFD);
    if (!dir) {
        return;
    }
    const std::string self = ExecutableOf("/proc/self");
    while (struct dirent* entry = readdir(dir.get())) {
        const pid_t pid = PidOfTempName(entry->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        // Checked on the folder's own descriptor, through which it is then cleared: a name
        // swapped meanwhile leads nowhere the clearing acts.
        AutoFD folder(OpenFolderAt(rootFD, entry->d_name));
        if (folder.fd < 0) continue;
        struct stat st {};
        if (fstat(folder.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 07777) != 0700) {
            continue;
        }
        // A daemon of this program that runs now may be filling it (another connection with
        // the same folder); a pid that ended or went to another program left it behind.
        if (!self.empty() && ExecutableOf("/proc/" + std::to_string(pid)) == self) continue;
        LogPrintf("Remove stale temp dir %s\n", entry->d_name);
        RemoveOwnDownloads(folder.fd);
        RemoveFolderIfSame(rootFD, entry->d_name, st);
    }
}
