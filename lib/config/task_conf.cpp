/*
 * Holds the settings of one sync task, stores them as one JSON file per task, and decides by path
 * and by name which files take part. FromJson rebuilds the filters from the file, and
 * SetServiceFilter then adds what the cloud service needs, so it has to be called after loading.
 * The path filter is kept twice, as written and in keyed form, and CheckPathFilter uses the keyed
 * copy while it still matches its source. The static functions at the end find the task folder and
 * read or write there as the user.
 */
#include "config/task_conf.h"

#include <unistd.h>

#include <cctype>

#include "base/as_user.h"
#include "base/atomic_file.h"
#include "base/bounded_read.h"
#include "base/home_settings.h"
#include "base/log.h"
#include "base/names.h"
#include "base/paths.h"
#include "base/settings_mode.h"
#include "base/throw.h"
#include "config/connection_conf.h"
#include "config/execute_by.h"
#include "config/glob_paths.h"

namespace {

constexpr int kInvalidArgument = 22;     // EINVAL: an unknown or impossible "sync_type"
constexpr int kReadOnlyFileSystem = 30;  // EROFS: what callers see for a failed mkdir

std::string LowerBytes(std::string text) {
    // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
    // of UTF-8 text have where char is signed.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string ConfPath(const std::string& user, int connection_id, int task_id) {
    return Path_Join(TaskConf::GetTaskDir(user, connection_id), std::to_string(task_id) + ".conf");
}

}  // namespace

// A star counts as a wildcard only at the start or end of an entry; CheckNameFilter shows how each
// form is matched.
const std::set<std::string> TaskConf::DefaultFilterNames = {
    ".@*", "~$*", ".tarnwell", "#Recycle", "tmp_file*", "Thumbs.db", "desktop.ini", ".~*"};

// Added to the default names by SetServiceFilter, not used in their place.
const std::map<std::string, std::set<std::string>> TaskConf::ServiceFilterNames = {
    {"dropbox", {".ds_store", ".dropbox*", ".dropbox.attr", "*.tmp"}}};

// The single "/" rule includes the whole tree, since each absolute path leads up to it.
TaskConf::TaskConf() : setNameFilter(DefaultFilterNames), mapPathFilter{{"/", true}} {}

TaskConf::TaskConf(Json value) : TaskConf() {
    FromJson(value);
}

// Fields change as they are read and "sync_type" is checked last, so an object whose read throws
// may hold a mix of old and new settings.
void TaskConf::FromJson(Json value) {
    iTaskID = value.Get("task_id").ToInt();
    strLocalRoot = value.Get("local_root").ToString();
    strRemoteRoot = value.Get("remote_root").ToString();
    strLocalRootPath = value.Get("local_root_path").ToString();
    strRemoteRootPath = value.Get("remote_root_path").ToString();
    bDeleteRemote = value.Get("delete_remote").ToBoolean();
    bDeleteLocal = value.Get("delete_local").ToBoolean();
    bSyncAbuse = value.Get("sync_abuse").ToBoolean();
    bTransGdoc = value.Get("trans_gdoc").ToBoolean();
    i64SizeLimit = value.Get("size_limit").ToInt64();

    // Cleared first, so that loading into a used object does not keep entries of the earlier
    // settings.
    setNameFilter.clear();
    setUserDefine.clear();
    mapPathFilter.clear();
    mapPathFilter["/"] = true;
    if (value.Has("filter")) {
        Json filter = value.Get("filter");
        if (filter.Has("name")) setNameFilter = filter.Get("name").ToStringSet();
        if (filter.Has("user_define")) setUserDefine = filter.Get("user_define").ToStringSet();
        // A given filter replaces the "/" rule as well. Paths with no listed ancestor still pass,
        // because CheckPathFilter starts from true.
        mapPathFilter.clear();
        // Excluded first, so that a path in both lists ends up included.
        if (filter.Has("exclude_path")) {
            Json paths = filter.Get("exclude_path");
            int size = paths.GetArraySize();
            for (int i = 0; i < size; ++i) mapPathFilter[paths[i].ToString()] = false;
        }
        if (filter.Has("include_path")) {
            Json paths = filter.Get("include_path");
            int size = paths.GetArraySize();
            for (int i = 0; i < size; ++i) mapPathFilter[paths[i].ToString()] = true;
        }
    }
    // Put back on every read, so deleting a default name from the file does not switch it off.
    setNameFilter.insert(DefaultFilterNames.begin(), DefaultFilterNames.end());
    KeyPathFilter();

    std::string syncType = value.Get("sync_type").ToString();
    if (syncType == "two_way") {
        bDownload = true;
        bUpload = true;
    } else if (syncType == "download") {
        bDownload = true;
        bUpload = false;
    } else if (syncType == "upload") {
        bUpload = true;
        bDownload = false;
    } else {
        THROW_SYSTEM_ERROR_MSG(kInvalidArgument, "sync_type");
    }
}

Json TaskConf::GetJson() const {
    Json result;
    result.AddObject("task_id", Json(static_cast<int>(iTaskID)));
    result.AddObject("local_root", Json(strLocalRoot));
    result.AddObject("remote_root", Json(strRemoteRoot));
    result.AddObject("local_root_path", Json(strLocalRootPath));
    result.AddObject("remote_root_path", Json(strRemoteRootPath));
    result.AddObject("delete_remote", Json(bDeleteRemote));
    result.AddObject("delete_local", Json(bDeleteLocal));
    result.AddObject("sync_abuse", Json(bSyncAbuse));
    result.AddObject("trans_gdoc", Json(bTransGdoc));
    result.AddObject("size_limit", Json(static_cast<long>(i64SizeLimit)));

    std::set<std::string> included;
    std::set<std::string> excluded;
    // Splits the one map into the two lists that FromJson reads; a path is a single key here, so
    // it cannot land in both.
    for (const auto& [path, include] : mapPathFilter) (include ? included : excluded).insert(path);
    Json filter;
    filter.AddObject("name", Json(setNameFilter));
    filter.AddObject("include_path", Json(included));
    filter.AddObject("exclude_path", Json(excluded));
    filter.AddObject("user_define", Json(setUserDefine));
    result.AddObject("filter", filter);

    // A task with neither direction cannot be written, just as FromJson refuses to read one.
    if (bDownload && bUpload) {
        result.AddObject("sync_type", Json("two_way"));
    } else if (bDownload) {
        result.AddObject("sync_type", Json("download"));
    } else if (bUpload) {
        result.AddObject("sync_type", Json("upload"));
    } else {
        THROW_SYSTEM_ERROR_MSG(kInvalidArgument, "sync_type");
    }
    return result;
}

// Load and Save run under whatever identity the caller has; the static functions below switch to
// the user first.
void TaskConf::Load(std::string path) {
    FromJson(Json::ParseFromFile(path, kUserFileBound));
}

void TaskConf::Save(std::string path) const {
    AtomicWriteOptions options;
    options.mode = kSettingsFileMode;
    // The JSON is complete before ToFile starts, so settings that GetJson rejects leave the stored
    // file as it was.
    GetJson().ToFile(path, options);
}

// Names only accumulate: a second call for another service keeps those of the first. A service
// without a row adds none but still sets both path flags.
void TaskConf::SetServiceFilter(std::string service) {
    auto row = ServiceFilterNames.find(service);
    if (row != ServiceFilterNames.end())
        setNameFilter.insert(row->second.begin(), row->second.end());
    bPathNFC = IsNFCRequiredCloud(service);
    bPathCasefold = IsCaseInsensitiveCloud(service);
    // Has to follow the two flags, which shape the keys. CheckPathFilter notices a changed filter
    // map but not a changed flag, so without this call it would go on using keys of the old form.
    KeyPathFilter();
}

// The form in which the task's index keys a path, so that this test and the index's own
// path filter decide alike: NFC for a service that needs it, folded case for a service
// that ignores case, the bytes as they are otherwise.
std::string TaskConf::PathFilterKey(const std::string& path) const {
    std::string key = bPathNFC ? Normalize_To_NFC(path) : path;
    return bPathCasefold ? Casefold_UTF8(key) : key;
}

// Entries that fold to the same key collapse into one, and the later in byte order wins: with case
// folding, "/Docs" excluded and "/docs" included end as "/docs" included.
std::map<std::string, bool> TaskConf::KeyedPathFilter() const {
    std::map<std::string, bool> keyed;
    for (const auto& [entry, include] : mapPathFilter) keyed[PathFilterKey(entry)] = include;
    return keyed;
}

// Keeps a copy of the source map beside the keyed one, which lets CheckPathFilter tell whether the
// keyed map is out of date.
void TaskConf::KeyPathFilter() {
    mapPathFilterKeyedFrom = mapPathFilter;
    mapPathFilterKeyed = KeyedPathFilter();
}

// The nearest listed ancestor decides. With "/" included, "/a" excluded and "/a/b" included,
// "/a/x" climbs to "/a" and is refused, while "/a/b/c" stops at "/a/b" and passes.
bool TaskConf::CheckPathFilter(std::string path) const {
    if (path.empty()) THROW_RUNTIME_ERROR("CheckPathFilter empty string");
    // Without NFC or case folding the keys are already in the index's form. Comparing the
    // maps costs far less than normalising every key, and keeps a changed filter right.
    const std::map<std::string, bool>* keyedFilter = &mapPathFilter;
    // Declared outside the branch because keyedFilter may point to it until the end of the method.
    std::map<std::string, bool> keyedNow;
    if (bPathNFC || bPathCasefold) {
        if (mapPathFilter == mapPathFilterKeyedFrom) {
            keyedFilter = &mapPathFilterKeyed;
        } else {
            // Builds the keys for this call alone; the method is const and leaves the stored pair
            // as it is.
            keyedNow = KeyedPathFilter();
            keyedFilter = &keyedNow;
        }
    }
    const std::map<std::string, bool>& keyed = *keyedFilter;

    path = PathFilterKey(path);
    bool result = true;
    while (path != ".") {
        LogPrintf("CheckPathFilter %s\n", path.c_str());
        auto found = keyed.find(path);
        if (found != keyed.end()) {
            result = found->second;
            break;
        }
        // A path of one character, such as "/", has no parent left to try, so the search ends with
        // the default of true.
        if (path.size() < 2) {
            LogPrintf("CheckPathFilter failed %s\n", path.c_str());
            break;
        }
        path = Dirname(path);
    }
    LogPrintf("CheckPathFilter %s\n", result ? "ture" : "false");
    return result;
}

// Returns false when a name is filtered out, and for an empty path. Any component can match, so a
// file below a filtered folder is refused along with the folder.
bool TaskConf::CheckNameFilter(std::string path) const {
    if (path.empty()) return false;
    path = LowerBytes(path);
    for (const std::string& entry : setNameFilter) {
        if (entry.empty()) continue;
        // Closes the last component, so that an entry without a trailing star can match there too;
        // once added, the slash serves the remaining entries.
        if (path.back() != '/') path += '/';
        // A missing star is replaced by a slash that ties the text to a component's edge: "*.tmp"
        // looks for ".tmp/", "~$*" for "/~$" and "Thumbs.db" for "/thumbs.db/". A star inside an
        // entry is an ordinary character.
        bool openFront = entry.front() == '*';
        bool openBack = entry.back() == '*';
        std::string core = entry;
        if (openFront) core.erase(0, 1);
        // The entry "*" is already empty after the first erase, hence the check. Its search text
        // stays empty, is found in every path and so filters everything.
        if (openBack && !core.empty()) core.pop_back();
        std::string search;
        if (!openFront) search += '/';
        search += LowerBytes(core);
        if (!openBack) search += '/';
        if (path.find(search) != std::string::npos) return false;
    }
    return true;
}

std::string TaskConf::GetTaskDir(std::string user, int connection_id) {
    return Home_Settings_Path(user, ConnectionConf::ConnectionFolder(connection_id) + "/tasks");
}

// The order is that of the file names, with "10.conf" before "2.conf". A single file that cannot
// be read or parsed throws, and no list is returned.
std::list<TaskConf> TaskConf::GetTaskList(std::string user, int connection_id) {
    std::list<TaskConf> tasks;
    const std::string folder = GetTaskDir(user, connection_id);
    AsUser asUser(user);
    for (const std::string& path : GlobPaths(folder, "*.conf")) {
        tasks.emplace_back(Json::ParseFromFile(path, kUserFileBound));
    }
    return tasks;
}

TaskConf TaskConf::GetUserConnectionTask(std::string user, int connection_id, int task_id) {
    const std::string path = ConfPath(user, connection_id, task_id);
    AsUser asUser(user);
    return TaskConf(Json::ParseFromFile(path, kUserFileBound));
}

// The file name comes from the id in `conf`, so settings already stored under that id are
// replaced.
void TaskConf::SetUserConnectionTask(TaskConf& conf, std::string user, int connection_id) {
    const std::string path = ConfPath(user, connection_id, conf.iTaskID);
    AsUser asUser(user);
    conf.Save(path);
}

// Takes the highest stored id plus one and does not fill gaps: tasks 1, 2 and 5 give 6, and an
// empty folder gives 1. The id is set in `conf` before anything is written and stays there if a
// later step throws.
void TaskConf::AddNewTask(TaskConf& conf, std::string user, int connection_id) {
    int candidate = 1;
    for (const TaskConf& stored : GetTaskList(user, connection_id)) {
        if (stored.iTaskID >= candidate) candidate = stored.iTaskID + 1;
    }
    conf.iTaskID = candidate;
    const std::string folder = GetTaskDir(user, connection_id);
    // With -p an existing folder counts as success and missing parents are created. The nullptr
    // marks the end of the argument list.
    if (Execute_By(true, user.c_str(), "/bin/mkdir", "mkdir", "-p", folder.c_str(), nullptr) != 0) {
        THROW_SYSTEM_ERROR_MSG(kReadOnlyFileSystem, "Mkdir failed");
    }
    const std::string path = ConfPath(user, connection_id, candidate);
    AsUser asUser(user);
    conf.Save(path);
}

void TaskConf::RemoveTask(int task_id, std::string user, int connection_id) {
    const std::string folder = GetTaskDir(user, connection_id);
    // The dot keeps other ids out: "3.*" matches "3.conf", "3.failed_list" and its lock file, but
    // neither "30.conf" nor "13.conf".
    const std::string pattern = std::to_string(task_id) + ".*";
    LogPrintf("strPathPattern %s\n", Path_Join(folder, pattern).c_str());
    AsUser asUser(user);
    for (const std::string& path : GlobPaths(folder, pattern)) {
        LogPrintf("path %s\n", path.c_str());
        unlink(path.c_str());
    }
}
