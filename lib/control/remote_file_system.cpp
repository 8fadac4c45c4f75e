#include "control/remote_file_system.h"

#include "base/throw.h"
#include "control/service_types.h"
#include "net/oauth.h"

std::unique_ptr<FileSystem> GetRemoteFileSystem(OAuth* oauth, std::string workDir, int workDirFD) {
    if (!oauth) THROW_RUNTIME_ERROR("No credential object for the remote side.");
    return GetServiceTypeRow(oauth->Get_Service_Type())
        .MakeDriver(*oauth, std::move(workDir), workDirFD);
}
