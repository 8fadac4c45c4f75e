/*
 * Answers questions about the request's user and the device's state from REMOTE_USER, the account
 * lookup and the platform configuration. A configuration that cannot be read is reported and
 * turned into a return value here, so PlatformConfigError does not reach the callers of these
 * functions.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/cgi.h"
#include "platform/platform_config.h"
#include "platform/trevik.h"
#include "platform/user_entry.h"

const char* Trevik_Cgi_Get_User() {
    const char* user = getenv("REMOTE_USER");
    return user ? user : "";
}

int Trevik_Cgi_Revive_Session(int /*flags*/) {
    const char* user = Trevik_Cgi_Get_User();
    if (!*user) return -EACCES;
    UserEntry entry;
    // Every lookup failure becomes -EACCES, so callers cannot tell an unknown user from a failed
    // lookup.
    return Look_Up_User(user, entry) == 0 ? 0 : -EACCES;
}

int Trevik_Cgi_Get_User_Auth_Type() {
    const char* user = Trevik_Cgi_Get_User();
    try {
        const auto& directory = Platform_Config()->vecDirectoryUsers;
        return std::find(directory.begin(), directory.end(), user) != directory.end() ? 1 : 0;
    } catch (const PlatformConfigError& error) {
        Platform_Report(error.what());
        // With an unreadable configuration the user counts as a local account.
        return 0;
    }
}

int Trevik_Is_Home_Share_Available_For_User(int /*flags*/, int /*authType*/, const char* user) {
    if (!user || !*user) return -EINVAL;
    try {
        if (!Platform_Config()->bHomeEnabled) return -EPERM;
    } catch (const PlatformConfigError& error) {
        Platform_Report(error.what());
        return -EIO;
    }
    char folder[4096];
    int rc = Trevik_Get_Shared_Folder_Path("Home", user, sizeof folder, folder, 0);
    if (rc < 0) return rc;
    struct stat status;
    if (stat(folder, &status) != 0) return -errno;
    // stat follows symbolic links, so a link to a folder passes; a plain file gives -ENOTDIR.
    return S_ISDIR(status.st_mode) ? 0 : -ENOTDIR;
}

void Trevik_Cgi_Print_Content_Type_Header(int /*flags*/) {
    fputs("Content-Type: application/json\r\n\r\n", stdout);
}

int Is_Volume_Readonly(int /*volume*/) {
    try {
        return Platform_Config()->bVolumeReadonly ? 1 : 0;
    } catch (const PlatformConfigError& error) {
        Platform_Report(error.what());
        // Negative, so callers must test for greater than 0: a plain truth test would take this
        // error for a read-only volume.
        return -EIO;
    }
}
