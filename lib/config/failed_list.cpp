/*
 * Keeps each task's failed files as a JSON array on disk and reads them back by task or by
 * connection. The static functions work out the path first, then act as the user through AsUser,
 * and then take the list's lock before touching the list. Reading goes through AppendRecords,
 * which turns each array element into a record by way of FromJson; saving goes the other way
 * through GetJson. Because the lock object is created after AsUser, it is released before the
 * caller's identity comes back.
 */
#include "config/failed_list.h"

#include <sys/file.h>
#include <unistd.h>

#include <exception>

#include "base/as_user.h"
#include "base/atomic_file.h"
#include "base/bounded_read.h"
#include "base/fdlock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings_mode.h"
#include "config/glob_paths.h"
#include "config/task_conf.h"

namespace {

// Appended to the whole list name, so "3.failed_list" is guarded by "3.failed_list_lock". The lock
// is a file of its own, so replacing or unlinking the list leaves a held lock in force.
const char kLockSuffix[] = "_lock";
// The daemon writes the lists, and a task pauses past 100 failed files, so a real list stays
// far below this; root reads them on the user's behalf.
constexpr size_t kListBound = 32 * 1024 * 1024;

// Lists the connection's failed lists; the caller acts as the user.
std::vector<std::string> ConnectionLists(const std::string& folder) {
    // The pattern must match to the end of the name, so the "_lock" files beside the lists are not
    // returned.
    return GlobPaths(folder, "*.failed_list");
}

std::string ListPath(const std::string& user, int connection_id, int task_id) {
    return Path_Join(TaskConf::GetTaskDir(user, connection_id),
                     std::to_string(task_id) + ".failed_list");
}

// Appends the records of one list file, keeping those read before anything goes wrong:
// a list never fails its reader, it only comes up short. The caller holds the lock.
void AppendRecords(const std::string& path, std::vector<FailedFileInfo>& result) {
    // One try covers both parsing and conversion. If the third of five elements lacks a key, the
    // first two records stay in `result` and the last two are not read.
    try {
        Json list = Json::ParseFromFile(path, kListBound);
        int size = list.GetArraySize();
        for (int i = 0; i < size; ++i) result.emplace_back(list.GetArrayIndex(i));
    } catch (const std::exception&) {
    }
}

}  // namespace

FailedFileInfo::FailedFileInfo(Json value) {
    FromJson(value);
}

FailedFileInfo::FailedFileInfo(std::string path, std::string type, long size, std::string errorMsg)
    : FailedFileInfo(std::move(path), std::move(type), size, std::move(errorMsg), 0) {}

FailedFileInfo::FailedFileInfo(std::string path, std::string type, long size, std::string errorMsg,
                               int weight)
    : strPath(std::move(path)),
      strType(std::move(type)),
      i64Size(size),
      strErrorMsg(std::move(errorMsg)),
      iFailedCount(weight) {}

// Replaces just the five values given; the retry time, listing flag, error code and throttle count
// keep what they held.
void FailedFileInfo::Set(std::string path, std::string type, long size, std::string errorMsg,
                         int weight) {
    strPath = std::move(path);
    strType = std::move(type);
    i64Size = size;
    strErrorMsg = std::move(errorMsg);
    iFailedCount = weight;
}

Json FailedFileInfo::GetJson() const {
    Json result;
    result.AddObject("path", Json(strPath));
    result.AddObject("type", Json(strType));
    result.AddObject("size", Json(static_cast<long>(i64Size)));
    result.AddObject("error_msg", Json(strErrorMsg));
    return result;
}

// Assigns key by key, so a failure at "size" leaves the path and type already replaced.
void FailedFileInfo::FromJson(Json value) {
    strPath = value.Get("path").ToString();
    strType = value.Get("type").ToString();
    i64Size = value.Get("size").ToInt64();
    strErrorMsg = value.Get("error_msg").ToString();
}

// Replaces the whole stored list. An empty `list` writes an empty array and does not remove the
// file.
void FailedFileInfo::SaveList(std::string user, int connection_id, int task_id,
                              std::vector<FailedFileInfo> list) {
    const std::string path = ListPath(user, connection_id, task_id);
    AsUser asUser(user);
    FDLock lock(path + kLockSuffix, LOCK_EX, kUserLockFileMode);
    Json array(Json::Array);
    for (const FailedFileInfo& info : list) array.ArrayAdd(info.GetJson());
    AtomicWriteOptions options;
    options.mode = kSettingsFileMode;
    array.ToFile(path, options);
}

std::vector<FailedFileInfo> FailedFileInfo::LoadList(std::string user, int connection_id,
                                                     int task_id) {
    const std::string path = ListPath(user, connection_id, task_id);
    std::vector<FailedFileInfo> result;
    AsUser asUser(user);
    FDLock lock(path + kLockSuffix, LOCK_SH, kUserLockFileMode);
    AppendRecords(path, result);
    return result;
}

// Joins the lists in path order, where "10.failed_list" comes before "2.failed_list". The records
// carry no task id, so the result does not tell which task each came from.
std::vector<FailedFileInfo> FailedFileInfo::LoadConnectionList(std::string user,
                                                               int connection_id) {
    std::vector<FailedFileInfo> result;
    const std::string folder = TaskConf::GetTaskDir(user, connection_id);
    AsUser asUser(user);
    for (const std::string& path : ConnectionLists(folder)) {
        // Held for one pass of the loop only. Each list is read whole under its lock, but the
        // joined result is no snapshot of the connection, since another list may change between
        // passes.
        FDLock lock(path + kLockSuffix, LOCK_SH, kUserLockFileMode);
        AppendRecords(path, result);
    }
    return result;
}

void FailedFileInfo::RemoveList(std::string user, int connection_id) {
    const std::string folder = TaskConf::GetTaskDir(user, connection_id);
    AsUser asUser(user);
    for (const std::string& path : ConnectionLists(folder)) {
        const std::string lockPath = path + kLockSuffix;
        // Exclusive, so a reader still holding the shared lock finishes before the list goes away.
        FDLock lock(lockPath, LOCK_EX, kUserLockFileMode);
        unlink(path.c_str());
        LogPrintf("FailedFileInfo::RemoveList %s\n", path.c_str());
        unlink(lockPath.c_str());
    }
}
