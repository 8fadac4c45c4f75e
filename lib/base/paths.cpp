#include "base/paths.h"

#include <libgen.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/throw.h"
#include "platform/trevik.h"
#include "platform/user_entry.h"

namespace {

constexpr int kPathBuffer = 4096;

template <typename Split>
std::string SplitInBuffer(const std::string& path, Split split) {
    char buffer[kPathBuffer] = {};
    size_t length = path.size() < kPathBuffer - 1 ? path.size() : kPathBuffer - 1;
    memcpy(buffer, path.data(), length);
    return split(buffer);
}

}  // namespace

std::string Get_Home_Path(std::string user) {
    char buffer[kPathBuffer] = {};
    errno = 0;
    int rc = Trevik_Get_Shared_Folder_Path("Home", user.c_str(), kPathBuffer, buffer, 0);
    if (rc < 0) {
        int code = errno != 0 ? errno : -rc;
        errno = code;
        LogPrintf("user '%s'\n", user.c_str());
        THROW_SYSTEM_ERROR_MSG(code, user + " Get user home path fail.");
    }
    return Realpath(buffer);
}

std::string GetPathFromVirtualPath(std::string path, std::string user) {
    char buffer[kPathBuffer] = {};
    if (Get_Abs_Path_From_Unsubstituted_Home_Path(path.c_str(), user.c_str(), kPathBuffer, buffer) >
        0) {
        return buffer;
    }
    memset(buffer, 0, sizeof(buffer));
    int rc = Trevik_Virtual_Path_To_Absolute_Path(nullptr, path.c_str(), kPathBuffer, buffer, 0);
    if (rc < 0) THROW_SYSTEM_ERROR_MSG(-rc, "Get_Abs_Path_From_Virtual_Path fail.");
    return buffer;
}

std::string Basename(std::string path) {
    if (path.empty()) return ".";
    return SplitInBuffer(path, [](char* buffer) { return std::string(::basename(buffer)); });
}

std::string Dirname(std::string path) {
    if (path.empty()) return ".";
    return SplitInBuffer(path, [](char* buffer) { return std::string(::dirname(buffer)); });
}

std::string Realpath(std::string path) {
    char buffer[PATH_MAX] = {};
    if (!realpath(path.c_str(), buffer)) {
        int code = errno;
        LogPrintf("%s\n", path.c_str());
        THROW_SYSTEM_ERROR(code);
    }
    return buffer;
}

std::string Path_Join(std::string a, std::string b) {
    std::string result;
    if (a.empty()) {
        result = b;
    } else if (b.empty()) {
        result = a;
    } else {
        result = a;
        bool aSlash = a.back() == '/';
        bool bSlash = b.front() == '/';
        if (!aSlash && !bSlash) result += '/';
        if (aSlash && bSlash) result.pop_back();
        result += b;
    }
    if (result.size() >= 2 && result.back() == '/') result.pop_back();
    return result;
}

std::string Get_Current_User() {
    UserEntry entry;
    const int rc = Look_Up_User(geteuid(), entry);
    if (rc != 0) THROW_SYSTEM_ERROR(rc);
    return entry.record.pw_name;
}
