/*
 * Translates sync states to and from their names and carries connection and task status through
 * JSON. One table of names serves both directions, the reverse map being built from it at
 * start-up. The two record classes mirror each other: GetJson writes a state through NameOf,
 * FromJson reads it back through StatusOf, and both share the helpers for failed lists.
 */
#include "config/sync_status.h"

// A new Status value needs a row here. Without one it is written as "" and comes back as
// REMOTE_NO_SPACE.
const std::map<SyncStatus::Status, std::string> SyncStatus::mapNames = {
    {REMOTE_NO_SPACE, "remote_no_space"},
    {LOCAL_NO_SPACE, "local_no_space"},
    {LOST_LOCAL_FOLDER, "lost_local_folder"},
    {LOST_REMOTE_FOLDER, "lost_remote_folder"},
    {TOO_MANY_FAILED, "too_many_failed"},
    {DONE, "done"},
    {PAUSE, "pause"},
    {SYNCING, "syncing"},
    {SCHEDULED, "scheduled"},
    {AUTH_FAILED, "auth_failed"},
    {LUMORA_VOLUME_FAILED, "lumora_volume_failed"},
    {DISCONNECTED, "disconnected"},
    {DROPBOX_INVALID_ROOT, "dropbox_invalid_root"},
};

// Must stay below mapNames: static objects in one source file are initialised in order of
// definition, and this one reads the other. Names must also be unique, since of two equal ones the
// later status would win.
const std::map<std::string, SyncStatus::Status> SyncStatus::mapStatus = [] {
    std::map<std::string, Status> byName;
    for (const auto& [status, name] : mapNames) byName[name] = status;
    return byName;
}();

bool SyncStatus::IsErrorStatus(Status status) {
    switch (status) {
        case REMOTE_NO_SPACE:
        case LOCAL_NO_SPACE:
        case LOST_LOCAL_FOLDER:
        case LOST_REMOTE_FOLDER:
        case TOO_MANY_FAILED:
        case AUTH_FAILED:
        case LUMORA_VOLUME_FAILED:
        case DISCONNECTED:
        case DROPBOX_INVALID_ROOT:
            return true;
        // Covers DONE, PAUSE, SYNCING and SCHEDULED, and also a value added later until it gets a
        // case above.
        default:
            return false;
    }
}

std::string SyncStatus::NameOf(Status status) {
    auto found = mapNames.find(status);
    return found == mapNames.end() ? std::string() : found->second;
}

SyncStatus::Status SyncStatus::StatusOf(const std::string& name) {
    auto found = mapStatus.find(name);
    // The fallback is itself an error state, so an unknown name makes IsErrorStatus return true.
    return found == mapStatus.end() ? REMOTE_NO_SPACE : found->second;
}

namespace {

// Goes through FailedFileInfo::GetJson, so weights and retry times do not travel with a status.
Json FailedListJson(const std::vector<FailedFileInfo>& list) {
    Json array(Json::Array);
    for (const FailedFileInfo& info : list) array.ArrayAdd(info.GetJson());
    return array;
}

// Has no try block, unlike the reader of the stored lists: a broken element throws to the caller,
// with the entries before it already appended.
void AppendFailedList(const Json& array, std::vector<FailedFileInfo>& list) {
    int size = array.GetArraySize();
    for (int i = 0; i < size; ++i) list.emplace_back(array.GetArrayIndex(i));
}

}  // namespace

ConnectionStatus::ConnectionStatus(Json value) {
    FromJson(value);
}

Json ConnectionStatus::GetJson() const {
    Json result;
    result.AddObject("connection_id", Json(static_cast<int>(iConnectionID)));
    result.AddObject("connection_name", Json(strConnectionName));
    result.AddObject("service_type", Json(strServiceType));
    result.AddObject("running", Json(bDaemonRunning));
    result.AddObject("has_task_error", Json(bHasTaskError));
    result.AddObject("status", Json(SyncStatus::NameOf(eStatus)));
    result.AddObject("unsync_files", Json(static_cast<int>(iUnsyncFiles)));
    result.AddObject("user_name", Json(userInfo.strUserName));
    // The key names differ from the fields: "quota" is the total, "normal" the used and
    // "available" the free space.
    result.AddObject("quota", Json(static_cast<long>(userInfo.i64Total)));
    result.AddObject("normal", Json(static_cast<long>(userInfo.i64Used)));
    result.AddObject("available", Json(static_cast<long>(userInfo.i64Free)));
    result.AddObject("failed_list", FailedListJson(vecFailedList));
    // The last state and next time sit one level down, under "schedule_status", where FromJson
    // looks for them.
    Json schedule;
    schedule.AddObject("last_status", Json(SyncStatus::NameOf(eLastStatus)));
    schedule.AddObject("next_time", Json(static_cast<long>(i64NextTime)));
    result.AddObject("schedule_status", schedule);
    return result;
}

void ConnectionStatus::FromJson(Json value) {
    iConnectionID = value.Get("connection_id").ToInt();
    strConnectionName = value.Get("connection_name").ToString();
    strServiceType = value.Get("service_type").ToString();
    bDaemonRunning = value.Get("running").ToBoolean();
    bHasTaskError = value.Get("has_task_error").ToBoolean();
    eStatus = SyncStatus::StatusOf(value.Get("status").ToString());
    iUnsyncFiles = value.Get("unsync_files").ToInt();
    // Gets the whole object, because GetJson writes the user name and the space figures at the top
    // level and not in an object of their own.
    userInfo.FromJson(value);
    AppendFailedList(value.Get("failed_list"), vecFailedList);
    Json schedule = value.Get("schedule_status");
    eLastStatus = SyncStatus::StatusOf(schedule.Get("last_status").ToString());
    i64NextTime = schedule.Get("next_time").ToInt64();
}

// Status and failed list keep their defaults, so a record made from settings alone starts as PAUSE
// with no failures.
TaskStatus::TaskStatus(TaskConf conf) : taskSetting(std::move(conf)) {}

TaskStatus::TaskStatus(Json value) {
    FromJson(value);
}

Json TaskStatus::GetJson() const {
    // Built first, so settings without a direction throw before any of the result is put together.
    Json setting = taskSetting.GetJson();
    Json result;
    result.AddObject("status", Json(SyncStatus::NameOf(eStatus)));
    result.AddObject("failed_list", FailedListJson(vecFailedList));
    result.AddObject("task_id", Json(static_cast<int>(taskSetting.iTaskID)));
    result.AddObject("task_setting", setting);
    return result;
}

// Reads the settings last; if they are rejected, the status and failed list have already changed.
void TaskStatus::FromJson(Json value) {
    eStatus = SyncStatus::StatusOf(value.Get("status").ToString());
    AppendFailedList(value.Get("failed_list"), vecFailedList);
    taskSetting.FromJson(value.Get("task_setting"));
}
