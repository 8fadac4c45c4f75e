#pragma once
// The stored settings of one sync task (the "<id>.conf" file in the connection's task
// folder), its name and path filters, and the task folder itself.

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "base/json.h"

class TaskConf {
  public:
    TaskConf();
    explicit TaskConf(Json value);

    // Reads the object into this record; a failure leaves the fields read so far changed.
    void FromJson(Json value);
    // Raises system_error 22 "sync_type" when neither direction is set.
    Json GetJson() const;
    void Load(std::string path);
    void Save(std::string path) const;

    // Adds the service's own name-filter entries, and makes the path filter compare paths
    // the way the task's index keys them for that service (NFC, case folding). The filter's
    // keys are put in that form here and by FromJson, not on every check.
    void SetServiceFilter(std::string service);
    // True when the nearest listed ancestor of the path (or the path itself) is included,
    // or none is listed.
    bool CheckPathFilter(std::string path) const;
    // False when a name-filter entry matches a component of the path.
    bool CheckNameFilter(std::string path) const;

    static std::string GetTaskDir(std::string user, int connection_id);
    // Every task of the connection in the byte order of the file names ("10" before "2").
    // One unreadable file fails the whole call.
    static std::list<TaskConf> GetTaskList(std::string user, int connection_id);
    static TaskConf GetUserConnectionTask(std::string user, int connection_id, int task_id);
    // Saves into the file of conf's own id; the task folder must exist.
    static void SetUserConnectionTask(TaskConf& conf, std::string user, int connection_id);
    // Gives conf one more than the highest stored id, makes the task folder as the user
    // and saves it there.
    static void AddNewTask(TaskConf& conf, std::string user, int connection_id);
    // Deletes every file whose name is the id followed by "." (never those of task 10 for
    // task 1); a file that cannot be deleted is passed over.
    static void RemoveTask(int task_id, std::string user, int connection_id);

    static const std::set<std::string> DefaultFilterNames;
    static const std::map<std::string, std::set<std::string>> ServiceFilterNames;

    int32_t iTaskID = 0;
    std::string strLocalRoot;
    std::string strRemoteRoot;
    std::string strLocalRootPath;
    std::string strRemoteRootPath;
    // MiB; 0 or less is no limit.
    int64_t i64SizeLimit = 0;
    bool bDownload = true;
    bool bUpload = true;
    bool bDeleteRemote = true;
    bool bDeleteLocal = true;
    bool bSyncAbuse = false;
    bool bTransGdoc = false;
    std::set<std::string> setNameFilter;
    std::set<std::string> setUserDefine;
    // Path to include flag; the keys stay as the user gave them.
    std::map<std::string, bool> mapPathFilter;

  private:
    std::string PathFilterKey(const std::string& path) const;
    std::map<std::string, bool> KeyedPathFilter() const;
    void KeyPathFilter();

    // How the service's index keys paths; set by SetServiceFilter, not stored.
    bool bPathNFC = false;
    bool bPathCasefold = false;
    // mapPathFilter as it was when its keys were put in the index's form, and the result.
    // A filter changed since (it is a public member) is keyed afresh on each check.
    std::map<std::string, bool> mapPathFilterKeyedFrom;
    std::map<std::string, bool> mapPathFilterKeyed;
};
