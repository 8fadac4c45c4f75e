#include "control/remote_file_system.h"

#include <set>

#include "base/throw.h"
#include "net/oauth.h"

std::unique_ptr<FileSystem> GetRemoteFileSystem(OAuth* oauth, std::string workDir) {
    static const std::set<std::string> kServiceTypes = {"googledrive", "onedrive", "dropbox",
                                                        "lumora",      "baidu",    "yandex"};
    if (!oauth) THROW_RUNTIME_ERROR("No credential object for the remote side.");
    const std::string type = oauth->Get_Service_Type();
    if (kServiceTypes.count(type) == 0) THROW_RUNTIME_ERROR("not support service type\n");
    // No driver is part of this build yet.
    LogPrintf("No driver for '%s' (working folder %s)\n", type.c_str(), workDir.c_str());
    THROW_RUNTIME_ERROR("Unsupported service type " + type);
}
