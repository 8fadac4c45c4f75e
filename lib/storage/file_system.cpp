#include "storage/file_system.h"

#include "base/settings.h"
#include "config/connection_user_info.h"

bool FileInfo::IsIDPath() {
    return false;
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

void FileSystem::SetRunningFlag(bool* flag) {
    pRunningFlag = flag;
}

bool FileSystem::IsExiting() {
    if (pRunningFlag && !*pRunningFlag) return true;
    return g_bExitProgram.load();
}
