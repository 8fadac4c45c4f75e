#include "storage/file_system.h"

#include "base/settings.h"
#include "config/connection_user_info.h"

bool FileInfo::IsIDPath() {
    return false;
}

std::string FileInfo::GetVersion() {
    return "";
}

std::string ChangeList::GetCursor() {
    return "";
}

FileSystem::FileSystem() : pRunningFlag(nullptr) {}

ConnectionUserInfo FileSystem::GetConnectionUserInfo() {
    ConnectionUserInfo info;
    info.i64Total = GetTotalSpace();
    info.i64Used = GetUsedSpace();
    info.i64Free = GetFreeSpace();
    info.strUserName = GetUserName();
    return info;
}

bool FileSystem::CaseSensitive() {
    return true;
}

std::unique_ptr<FileList> FileSystem::ListFolder(std::string id, std::string /*cursor*/) {
    return ListFolder(std::move(id));
}

std::unique_ptr<ChangeList> FileSystem::ListChange(std::string /*cursor*/) {
    return ListChange();
}

void FileSystem::SetRunningFlag(std::atomic<bool>* flag) {
    pRunningFlag = flag;
}

bool FileSystem::IsExiting() {
    if (pRunningFlag && !pRunningFlag->load()) return true;
    return g_bExitProgram.load();
}

std::unique_ptr<FileInfo> FileSystem::MoveFileIfUnchanged(std::string id, std::string newName,
                                                          std::string newParentID,
                                                          std::string /*seenVersion*/) {
    return MoveFile(std::move(id), std::move(newName), std::move(newParentID));
}

std::unique_ptr<FileInfo> FileSystem::GetFileInfoUncached(std::string id) {
    return GetFileInfo(std::move(id));
}
