/*
 * Maps share names and virtual paths to real folders, and user names to ids. A virtual path is
 * split into share and rest, the share's folder is looked up in the settings (or, for the home
 * share, through the user), and the two are joined and copied to the caller's buffer. The joined
 * path itself is not looked up on disk, so success does not mean that it exists.
 */
#include "platform/trevik.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_config.h"
#include "platform/user_entry.h"

namespace {

constexpr const char* kHomeShare = "Home";

// The settings come before the passwd database, so a user listed there needs no passwd entry.
// Unreadable settings give -EIO instead of falling back to the passwd home, which might be a
// different folder from the configured one.
int HomeFolder(const char* user, std::string& folder) {
    if (!user || !*user) return -EINVAL;
    try {
        auto config = Platform_Config();
        auto it = config->mapHomeUsers.find(user);
        if (it != config->mapHomeUsers.end()) {
            folder = it->second;
            return 0;
        }
    } catch (const PlatformConfigError& error) {
        Platform_Report(error.what());
        return -EIO;
    }
    UserEntry entry;
    if (Look_Up_User(user, entry) != 0) return -ENOENT;
    // Copied, because pw_dir points into the storage of entry, which ends with this function.
    folder = entry.record.pw_dir;
    return 0;
}

int ShareFolder(const std::string& share, const char* user, std::string& folder) {
    // Decided before the share table is read, so a configured share named "Home" is not consulted
    // here. For other shares `user` is unused and may be null.
    if (share == kHomeShare) return HomeFolder(user, folder);
    try {
        for (const auto& entry : Platform_Config()->vecShares) {
            if (entry.strName == share) {
                folder = entry.strPath;
                return 0;
            }
        }
    } catch (const PlatformConfigError& error) {
        Platform_Report(error.what());
        return -EIO;
    }
    return -ENOENT;
}

// `size` counts the closing NUL: "/srv/Public" has 11 characters and needs 12. A text that does
// not fit is refused whole, leaving the buffer untouched.
int CopyOut(const std::string& text, int size, char* buffer) {
    if (size <= 0 || text.size() >= static_cast<size_t>(size)) return -ENAMETOOLONG;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

// Splits "/<Share>/rest" into the share name and "/rest" (empty when there is no rest);
// refuses relative paths and "..".
int SplitVirtualPath(const char* virtualPath, std::string& share, std::string& rest) {
    if (!virtualPath || virtualPath[0] != '/') return -EINVAL;
    std::string path(virtualPath + 1);
    auto slash = path.find('/');
    share = path.substr(0, slash);
    rest = slash == std::string::npos ? "" : path.substr(slash);
    if (share.empty() || share == "." || share == "..") return -EINVAL;
    size_t start = 0;
    // Checks rest one component at a time. In "/a/../b" the pieces are "", "a" and then "..",
    // which is refused; a name such as "..x" passes. After the last piece start is one past the
    // size, which ends the loop.
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        if (rest.compare(start, end - start, "..") == 0 && end - start == 2) return -EINVAL;
        start = end + 1;
    }
    return 0;
}

}  // namespace

int Trevik_Get_Shared_Folder_Path(const char* share, const char* user, int size, char* buffer,
                                  int flags) {
    if (!share || !buffer || flags != 0) return -EINVAL;
    std::string folder;
    int rc = ShareFolder(share, user, folder);
    if (rc < 0) return rc;
    rc = CopyOut(folder, size, buffer);
    return rc < 0 ? rc : 0;
}

int Trevik_Virtual_Path_To_Absolute_Path(const char* user, const char* virtualPath, int size,
                                         char* buffer, int flags) {
    if (!buffer || flags != 0) return -EINVAL;
    std::string share, rest, folder;
    int rc = SplitVirtualPath(virtualPath, share, rest);
    if (rc < 0) return rc;
    rc = ShareFolder(share, user, folder);
    if (rc < 0) return rc;
    // The rest keeps its leading slash, so no separator is added: "/srv/Public" and "/a" give
    // "/srv/Public/a".
    rc = CopyOut(folder + rest, size, buffer);
    return rc < 0 ? rc : 0;
}

int Trevik_Get_User_Ids(const char* user, uid_t* uid, gid_t* gid) {
    if (!user || !uid || !gid) return -EINVAL;
    UserEntry entry;
    if (Look_Up_User(user, entry) != 0) return -ENOENT;
    *uid = entry.record.pw_uid;
    *gid = entry.record.pw_gid;
    return 0;
}

int Get_Abs_Path_From_Unsubstituted_Home_Path(const char* virtualPath, const char* user, int size,
                                              char* buffer) {
    if (!buffer) return -EINVAL;
    std::string share, rest, folder;
    // A path that cannot be split also counts as "not a home path" and gives 0, not an error.
    if (SplitVirtualPath(virtualPath, share, rest) < 0 || share != kHomeShare) return 0;
    if (!user || !*user) return 0;
    int rc = HomeFolder(user, folder);
    if (rc < 0) return rc;
    // Returns the length, unlike the two path functions above: "/srv/homes/alice" with "/doc"
    // gives 20.
    return CopyOut(folder + rest, size, buffer);
}

int Trevik_Home_Folder(const char* user, std::string& folder) {
    return HomeFolder(user, folder);
}
