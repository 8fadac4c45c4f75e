#include "navix/key_store.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "base/atomic_file.h"
#include "base/bounded_read.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace {

constexpr mode_t kStoreMode = 0600;

Json Load(const std::string& path) {
    // No device recorded yet is the usual case, not a failure worth a log line.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return Json(Json::Object);
    try {
        Json doc = Json::ParseFromFile(path, kUserFileBound);
        if (doc.GetType() == Json::Object) return doc;
        LogPrintf("%s is not an object\n", path.c_str());
    } catch (const std::system_error& error) {
        if (error.code().value() != ENOENT) LogPrintf("Reading %s failed\n", path.c_str());
    } catch (const std::exception&) {
        LogPrintf("Reading %s failed\n", path.c_str());
    }
    return Json(Json::Object);
}

}  // namespace

NavixKeyStore::NavixKeyStore(std::string path) : strPath(std::move(path)) {
    if (strPath.empty()) {
        strPath = Path_Join(Get_Home_Path(Get_Current_User()), ".tarnwell/navix_keys.json");
    }
}

std::string NavixKeyStore::Get(const std::string& navix) const {
    const Json doc = Load(strPath);
    if (!doc.Has(navix)) return "";
    const Json key = doc.Get(navix);
    return key.GetType() == Json::String ? key.ToString() : std::string();
}

void NavixKeyStore::Put(const std::string& navix, const std::string& key) const {
    Json doc = Load(strPath);
    doc.AddObject(navix, Json(key));
    AtomicWriteOptions options;
    options.mode = kStoreMode;
    doc.ToFile(strPath, options);
    LogPrintf("Recorded the key of %s\n", navix.c_str());
}
