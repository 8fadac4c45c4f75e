// The local folder's operations that move content through a transfer medium.

#include <cerrno>

#include "base/throw.h"
#include "storage/local_fs.h"

// Content moves through the transfer medium, which the transfer layer provides.
std::unique_ptr<FileInfo> LocalFS::GetFile(File_Media& /*media*/, std::string /*id*/) {
    THROW_SYSTEM_ERROR_MSG(ENOSYS, "GetFile needs the transfer medium");
}

std::unique_ptr<FileInfo> LocalFS::UpdateFile(File_Media& /*media*/, std::string /*id*/) {
    THROW_SYSTEM_ERROR_MSG(ENOSYS, "UpdateFile needs the transfer medium");
}

std::unique_ptr<FileInfo> LocalFS::PutFile(File_Media& /*media*/, std::string /*name*/,
                                           std::string /*parentID*/) {
    THROW_SYSTEM_ERROR_MSG(ENOSYS, "PutFile needs the transfer medium");
}
