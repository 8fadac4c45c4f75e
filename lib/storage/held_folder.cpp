#include "storage/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/paths.h"
#include "base/throw.h"
#include "storage/local_file.h"
#include "storage/local_fs.h"

HeldFolder::HeldFolder(LocalFS& fs, std::string id) : fs(fs), strID(std::move(id)) {
    CheckLocalId(strID);
    AutoFD root(OpenRootFolder(fs.Root()));
    if (root.fd < 0) THROW_SYSTEM_ERROR(errno);
    folder.fd = OpenBeneathRoot(root.fd, fs.Root(), strID, O_RDONLY | O_DIRECTORY);
    if (folder.fd < 0) THROW_SYSTEM_ERROR(errno);
    struct stat status;
    if (fstat(folder.fd, &status) != 0) THROW_SYSTEM_ERROR(errno);
    bMountPoint = fs.IsMountPoint(strID, HasOwnDevice(folder.fd, status));
    folderIdentity = FolderIdentity::Of(status);
}

std::unique_ptr<FileInfo> HeldFolder::Read(const std::string& id) {
    CheckLocalId(id);
    const size_t slash = id.rfind('/');
    if (slash != std::string::npos && slash + 1 < id.size()) {
        std::string name = id.substr(slash + 1);
        struct stat status;
        // Without following a link: where a link leads is the path read's to find out.
        if (Path_Join(strID, name) == id &&
            fstatat(folder.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISLNK(status.st_mode)) {
            return std::make_unique<LocalFile>(strID, std::move(name), fs.Root(), status);
        }
    }
    return fs.GetFileInfo(id);
}
