// Content transfers, moves and deletions of the Google Drive driver are not built yet: until
// they are, each one refuses with an error that the sync engine records as a failure.

#include "base/throw.h"
#include "googledrive/google_drive.h"

std::unique_ptr<FileInfo> GoogleDrive::GetFile(File_Media& /*media*/, std::string /*id*/) {
    THROW_RUNTIME_ERROR("Google Drive downloads are not available.");
}

std::unique_ptr<FileInfo> GoogleDrive::PutFile(File_Media& /*media*/, std::string /*name*/,
                                               std::string /*parentID*/) {
    THROW_RUNTIME_ERROR("Google Drive uploads are not available.");
}

std::unique_ptr<FileInfo> GoogleDrive::UpdateFile(File_Media& /*media*/, std::string /*id*/) {
    THROW_RUNTIME_ERROR("Google Drive uploads are not available.");
}

std::unique_ptr<FileInfo> GoogleDrive::MoveFile(std::string /*id*/, std::string /*newName*/,
                                                std::string /*newParentID*/) {
    THROW_RUNTIME_ERROR("Google Drive moves are not available.");
}

std::unique_ptr<FileInfo> GoogleDrive::Delete(std::string /*id*/) {
    THROW_RUNTIME_ERROR("Google Drive deletions are not available.");
}
