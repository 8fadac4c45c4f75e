// The older settings file mapped onto a connection and its one task.

#include <map>

#include "base/paths.h"
#include "control/import.h"
#include "control/import_read.h"

namespace {

// Keys match setImportService; the .at() in GetImportConf would raise std::out_of_range for a type
// that passes the check but has no name here.
const std::map<std::string, std::string> kConnectionNames = {
    {"googledrive", "GoogleDrive"},
    {"onedrive", "OneDrive"},
    {"dropbox", "Dropbox"},
    {"yandex", "Yandex"},
};

}  // namespace

// With user "alice" the prefix is "/home/alice": "/home/alice/Docs" becomes "/Home/Docs" and
// "/home/alice" alone becomes "/Home". A text shorter than the prefix compares unequal and comes
// back unchanged.
std::string Import_Local_Root(const std::string& user, const std::string& local_root) {
    const std::string prefix = "/home/" + user;
    if (local_root.compare(0, prefix.size(), prefix) != 0) return local_root;
    // "/home/alice2" belongs to someone else than alice.
    if (local_root.size() > prefix.size() && local_root[prefix.size()] != '/') return local_root;
    return "/Home" + local_root.substr(prefix.size());
}

void GetImportConf(std::string user, std::string service_type, ConnectionConf& connection,
                   TaskConf& task) {
    // Checked before either output is touched, so an unknown type leaves both objects as they
    // were.
    Check_Import_Service(service_type);
    connection.iConnectionID = 0;
    task.iTaskID = 0;
    connection.strConnectionName = kConnectionNames.at(service_type);

    // A file that cannot be read or parsed raises here, when the ids and the name are already set
    // but no setting is.
    const Json setting = Read_Older_Json(user, Path_Join(Old_Import_Conf_Dir(user, service_type),
                                                         mapOldTarnwellSetting.at(service_type)));
    connection.iUploadBW = setting.Get("upload_limit").ToInt();
    connection.iDownloadBW = setting.Get("download_limit").ToInt();
    task.strLocalRoot = Import_Local_Root(user, setting.Get("local_root").ToString());
    task.strLocalRootPath = task.strLocalRoot;
    task.i64SizeLimit = setting.Get("size_limit").ToInt64();
    task.bUpload = setting.Get("upload").ToBoolean();
    task.bDownload = setting.Get("download").ToBoolean();
    task.bDeleteRemote = setting.Get("delete_remote").ToBoolean();
    task.bDeleteLocal = setting.Get("delete_local").ToBoolean();
    task.setNameFilter = setting.Get("filter_extname").ToStringSet();
    task.setUserDefine = setting.Get("user_def_extname").ToStringSet();
    bool bSyncHalfFolder = true;
    // Asked for with Has first, so that an older file without the member keeps the default of
    // true.
    if (setting.Has("sync_half_folder")) bSyncHalfFolder = setting["sync_half_folder"].ToBoolean();

    // Absent or true: the list names the folders left out; false: the only folders synced.
    const Json paths = setting.Get("filter_path");
    const int count = paths.GetArraySize();
    // The root entry holds the default and each listed path the opposite. With sync_half_folder
    // false and the list ["/Photos"], "/" maps to false and "/Photos" to true. The root is written
    // first, so a listed "/" would replace the default; a path listed twice gives one entry.
    task.mapPathFilter["/"] = bSyncHalfFolder;
    for (int i = 0; i < count; ++i) task.mapPathFilter[paths[i].ToString()] = !bSyncHalfFolder;
}
