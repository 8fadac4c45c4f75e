#include "storage/file_info_cache.h"

#include <iterator>

#include "base/clock.h"

namespace {

Json DeepCopy(const Json& value) {
    return Json::ParseString(value.ToJsonString(false));
}

}  // namespace

void FileInfoCache::RemoveExpiredFileInfo() {
    std::lock_guard<std::recursive_mutex> guard(mutexCache);
    const int64_t now = ClockTime();
    while (!listInserted.empty() && now - listInserted.front().first >= i64Lifetime) {
        mapFileInfo.erase(listInserted.front().second);
        listInserted.pop_front();
    }
}

void FileInfoCache::RemoveFileInfo(const std::string& id) {
    std::lock_guard<std::recursive_mutex> guard(mutexCache);
    auto found = mapFileInfo.find(id);
    if (found == mapFileInfo.end()) return;
    listInserted.erase(found->second.inserted);
    mapFileInfo.erase(found);
}

void FileInfoCache::Set(const std::string& id, Json file) {
    Json copy = DeepCopy(file);
    std::lock_guard<std::recursive_mutex> guard(mutexCache);
    RemoveExpiredFileInfo();
    RemoveFileInfo(id);
    listInserted.emplace_back(ClockTime(), id);
    mapFileInfo.insert_or_assign(id, Stored{copy, std::prev(listInserted.end())});
    // The handle's reference goes while the lock is held, like every touch of a stored node.
    copy = Json(nullptr);
}

bool FileInfoCache::Get(const std::string& id, Json& file) {
    std::lock_guard<std::recursive_mutex> guard(mutexCache);
    RemoveExpiredFileInfo();
    auto found = mapFileInfo.find(id);
    if (found == mapFileInfo.end()) return false;
    file = DeepCopy(found->second.file);
    return true;
}
