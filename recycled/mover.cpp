#include "mover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/as_user.h"
#include "base/autofd.h"
#include "base/beneath.h"
#include "base/log.h"
#include "platform/shares.h"

namespace {

constexpr const char* kRecycleFolder = "#Recycle";

std::vector<std::string> SplitComponents(const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        parts.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool BinSwitchedOn(const std::string& shareName) {
    _smb_share_* raw = nullptr;
    if (Get_Samba_Share(shareName.c_str(), &raw) < 0) return false;
    ShareRecord share(raw);
    return (share->byFlags & kShareRecycleMask) != 0;
}

int ClientAccess(int dirFD, const char* path, int mode, int flags) {
    return syscall(SYS_faccessat2, dirFD, path, mode, AT_EACCESS | flags) == 0 ? 0 : errno;
}

// The client may remove `name` from the folder `parentFD`: search rights on every folder on
// the way to it (the share's own path, then `walked`, which ends with the parent), write
// rights on the parent, all as the client, and the sticky-bit rule.
int ClientMayDelete(const std::string& shareFolder, const std::vector<int>& walked, int parentFD,
                    const struct stat& parent, const struct stat& file, uid_t uid, gid_t gid) {
    if (uid == 0) return 0;
    std::optional<AsUser> asClient;
    try {
        asClient.emplace(uid, gid);
    } catch (const std::system_error&) {
        return EPERM;
    }
    int rc = ClientAccess(AT_FDCWD, shareFolder.c_str(), X_OK, 0);
    for (size_t i = 0; rc == 0 && i < walked.size(); ++i) {
        rc = ClientAccess(walked[i], "", X_OK, AT_EMPTY_PATH);
    }
    if (rc == 0) rc = ClientAccess(parentFD, "", W_OK | X_OK, AT_EMPTY_PATH);
    if (rc != 0) return rc;
    if ((parent.st_mode & S_ISVTX) && file.st_uid != uid && parent.st_uid != uid) return EACCES;
    return 0;
}

// Opens (making it when missing) the folder `name` inside `parentFD`, shaped like `like`. A
// folder that is already there takes the shape too: whoever may write in the bin could have
// made it first, open to all, to read what others delete.
int OpenBinFolder(int parentFD, const std::string& name, const struct stat& like, AutoFD& out) {
    if (mkdirat(parentFD, name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    out.fd = openat(parentFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out.fd < 0) return errno;
    struct stat status;
    if (fstat(out.fd, &status) != 0) return errno;
    if ((status.st_uid != like.st_uid || status.st_gid != like.st_gid) &&
        fchown(out.fd, like.st_uid, like.st_gid) != 0) {
        return errno;
    }
    if ((status.st_mode & 07777) != (like.st_mode & 07777) &&
        fchmod(out.fd, like.st_mode & 07777) != 0) {
        return errno;
    }
    return 0;
}

std::string NumberedName(const std::string& name, int n) {
    std::string suffix = " (" + std::to_string(n) + ")";
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace

int RecycleFile(const std::string& path, uid_t uid, gid_t gid) {
    std::string shareName, shareFolder;
    if (Find_Share_Of_Path(path, shareName, shareFolder) < 0) return EINVAL;
    if (!BinSwitchedOn(shareName)) return EOPNOTSUPP;

    char resolved[PATH_MAX];
    if (!realpath(shareFolder.c_str(), resolved)) return errno == ENOENT ? EINVAL : errno;
    std::string relative;
    for (const std::string& base : {shareFolder, std::string(resolved)}) {
        std::string prefix = base.back() == '/' ? base : base + "/";
        if (path.rfind(prefix, 0) == 0) {
            relative = path.substr(prefix.size());
            break;
        }
    }
    std::vector<std::string> parts = SplitComponents(relative);
    for (const std::string& part : parts) {
        if (part.empty() || part == "." || part == "..") return EINVAL;
    }
    // What is already in the bin is deleted for good by the client.
    if (parts.front() == kRecycleFolder) return EINVAL;

    AutoFD shareFD(open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (shareFD.fd < 0) return errno;
    struct stat shareStatus;
    if (fstat(shareFD.fd, &shareStatus) != 0) return errno;

    // Walk down to the file's folder without following a link, remembering each folder's
    // shape for its copy in the bin.
    std::vector<std::unique_ptr<AutoFD>> folders;
    std::vector<struct stat> shapes;
    int parentFD = shareFD.fd;
    struct stat parentStatus = shareStatus;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = std::make_unique<AutoFD>(
            openat(parentFD, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next->fd < 0) return errno;
        if (fstat(next->fd, &parentStatus) != 0) return errno;
        parentFD = next->fd;
        shapes.push_back(parentStatus);
        folders.push_back(std::move(next));
    }
    const std::string& name = parts.back();
    struct stat fileStatus;
    if (fstatat(parentFD, name.c_str(), &fileStatus, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(fileStatus.st_mode)) return EISDIR;
    if (parentStatus.st_dev != shareStatus.st_dev) return EXDEV;

    std::vector<int> walked;
    for (const auto& folder : folders) walked.push_back(folder->fd);
    int allowed = ClientMayDelete(resolved, walked, parentFD, parentStatus, fileStatus, uid, gid);
    if (allowed != 0) return allowed;

    AutoFD binFD;
    int rc = OpenBinFolder(shareFD.fd, kRecycleFolder, shareStatus, binFD);
    if (rc != 0) return rc;
    std::vector<std::unique_ptr<AutoFD>> binFolders;
    int binParent = binFD.fd;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = std::make_unique<AutoFD>();
        rc = OpenBinFolder(binParent, parts[i], shapes[i], *next);
        if (rc != 0) return rc;
        binParent = next->fd;
        binFolders.push_back(std::move(next));
    }
    for (int n = 0; n < 10000; ++n) {
        std::string target = n == 0 ? name : NumberedName(name, n);
        rc = RenameNoReplaceAt(parentFD, name.c_str(), binParent, target.c_str());
        if (rc == 0) {
            LogPrintf("Recycled %s\n", path.c_str());
            return 0;
        }
        if (rc != EEXIST) return rc;
    }
    return EEXIST;
}
