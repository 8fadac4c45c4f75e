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

// Whether `entry` is the name `user`. Anything but a string is nobody's entry: one such
// entry must not fail every user's add and start.
bool IsName(const Json& entry, const std::string& user) {
    return entry.GetType() == Json::String && entry.ToString() == user;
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
        if (IsName(list[i], user)) return;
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
        if (IsName(list[i], user)) {
            list.ArrayDel(i);
            list.ToFile(Get_User_List_Path());
            return;
        }
    }
}

std::vector<std::string> ReadStartList(std::vector<std::string>* pOthers) {
    bool bRead = false;
    Json list = ReadListOrEmpty(bRead);
    std::vector<std::string> users;
    for (int i = 0; i < list.GetArraySize(); ++i) {
        const Json entry = list[i];
        if (entry.GetType() == Json::String) {
            users.push_back(entry.ToString());
        } else if (pOthers) {
            pOthers->push_back(entry.ToJsonString(false));
        }
    }
    return users;
}
