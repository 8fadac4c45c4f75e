#include "platform/shares.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "platform/platform_config.h"
#include "platform/trevik.h"
#include "platform/user_entry.h"

namespace {

// `path` lies in `folder` (or is the folder itself).
bool IsInside(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (path == base) return true;
    if (base == "/") return path.front() == '/';
    return path.rfind(base + "/", 0) == 0;
}

// The folder as written and as resolved, so that a share configured through a link still
// matches the resolved paths that callers pass.
bool IsInsideEither(const std::string& path, const std::string& folder) {
    if (IsInside(path, folder)) return true;
    char resolved[PATH_MAX];
    return realpath(folder.c_str(), resolved) && IsInside(path, resolved);
}

std::string UserName(uid_t uid) {
    UserEntry entry;
    return Look_Up_User(uid, entry) == 0 ? entry.record.pw_name : "";
}

// The deepest folder on the way to `path` that is its owner's home folder (so users whose
// home comes from the user database count too); "" when there is none. Only the owners of
// the folders on the way are looked up, not every user.
std::string HomeHolding(const std::string& path) {
    std::set<uid_t> checked;
    // A home folder is a folder: the path itself counts only when it is one.
    std::string folder = path;
    while (folder.size() > 1) {
        struct stat status;
        if (stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
            checked.insert(status.st_uid).second) {
            std::string user = UserName(status.st_uid);
            std::string home;
            if (!user.empty() && Trevik_Home_Folder(user.c_str(), home) == 0 &&
                IsInsideEither(folder, home) && IsInsideEither(home, folder)) {
                return home;
            }
        }
        size_t slash = folder.find_last_of('/');
        folder = slash == 0 ? "/" : folder.substr(0, slash);
    }
    return "";
}

}  // namespace

int Find_Share_Of_Path(const std::string& path, std::string& name, std::string& folder) {
    if (path.empty() || path.front() != '/') return -EINVAL;
    try {
        auto config = Platform_Config();
        size_t best = 0;
        for (const auto& share : config->vecShares) {
            if (IsInsideEither(path, share.strPath) && share.strPath.size() >= best) {
                best = share.strPath.size();
                name = share.strName;
                folder = share.strPath;
            }
        }
        for (const auto& [user, home] : config->mapHomeUsers) {
            if (IsInsideEither(path, home) && home.size() >= best) {
                best = home.size();
                name = "Home";
                folder = home;
            }
        }
        std::string home = HomeHolding(path);
        if (!home.empty() && home.size() >= best) {
            best = home.size();
            name = "Home";
            folder = home;
        }
        return best > 0 ? 0 : -ENOENT;
    } catch (const PlatformConfigError& error) {
        Platform_Report(error.what());
        return -EIO;
    }
}

int Get_Share_Name_From_Path(int /*mode*/, const char* path, char** shareName) {
    if (!path || !shareName) return -EINVAL;
    std::string name, folder;
    int rc = Find_Share_Of_Path(path, name, folder);
    if (rc < 0) return rc;
    *shareName = strdup(name.c_str());
    return *shareName ? 0 : -ENOMEM;
}

int Get_Samba_Share(const char* name, _smb_share_** share) {
    if (!name || !share) return -EINVAL;
    try {
        auto config = Platform_Config();
        bool found = false;
        bool recycleBin = false;
        std::string folder;
        if (strcmp(name, "Home") == 0) {
            found = true;
            recycleBin = config->bHomeRecycleBin;
        }
        unsigned int index = 0;
        for (const auto& entry : config->vecShares) {
            ++index;
            if (entry.strName == name) {
                found = true;
                recycleBin = entry.bRecycleBin;
                folder = entry.strPath;
                break;
            }
        }
        if (!found) return -ENOENT;
        if (strlen(name) >= sizeof((*share)->szName) || folder.size() >= sizeof((*share)->szPath)) {
            return -ENAMETOOLONG;
        }
        auto* record = static_cast<_smb_share_*>(calloc(1, sizeof(_smb_share_)));
        if (!record) return -ENOMEM;
        strcpy(record->szName, name);
        strcpy(record->szPath, folder.c_str());
        record->iIndex = index;
        record->byFlags = recycleBin ? kShareRecycleBin : 0;
        *share = record;
        return 0;
    } catch (const PlatformConfigError& error) {
        Platform_Report(error.what());
        return -EIO;
    }
}

void Release_Share_List(_smb_share_* share) {
    free(share);
}
