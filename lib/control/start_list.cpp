#include "control/start_list.h"

#include <system_error>

#include "base/fdlock.h"
#include "base/json.h"
#include "base/settings.h"

namespace {

constexpr int kLockExclusive = 2;

// A missing or unreadable list is an empty one; text that is not JSON is raised.
Json ReadListOrEmpty(bool& bRead) {
    try {
        Json list = Json::ParseFromFile(Get_User_List_Path());
        bRead = true;
        return list;
    } catch (const std::system_error&) {
        bRead = false;
        return Json(Json::Array);
    }
}

}  // namespace

std::string Get_User_List_Path() {
    return Get_App_Etc_Dir() + "/userlist.json";
}

void AddUserToStartList(std::string user) {
    FDLock lock(Get_User_List_Path() + ".lock", kLockExclusive, kSharedLockFileMode);
    bool bRead = false;
    Json list = ReadListOrEmpty(bRead);
    for (int i = 0; i < list.GetArraySize(); ++i) {
        if (list[i].ToString() == user) return;
    }
    list.ArrayAdd(Json(user));
    list.ToFile(Get_User_List_Path());
}

void RemoveUserFromStartList(std::string user) {
    FDLock lock(Get_User_List_Path() + ".lock", kLockExclusive, kSharedLockFileMode);
    bool bRead = false;
    Json list = ReadListOrEmpty(bRead);
    if (!bRead) return;
    for (int i = 0; i < list.GetArraySize(); ++i) {
        if (list[i].ToString() == user) {
            list.ArrayDel(i);
            list.ToFile(Get_User_List_Path());
            return;
        }
    }
}

std::vector<std::string> ReadStartList() {
    bool bRead = false;
    Json list = ReadListOrEmpty(bRead);
    std::vector<std::string> users;
    for (int i = 0; i < list.GetArraySize(); ++i) users.push_back(list[i].ToString());
    return users;
}
