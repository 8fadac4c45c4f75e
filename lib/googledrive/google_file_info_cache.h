#pragma once
// Recently seen Drive file resources by id, each kept for 300 seconds, so that the metadata
// reads after a listing or a change page cost no request. Every value crosses the cache as a
// private deep copy: json-c nodes are not safe to share between threads.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/json.h"

class GoogleFileInfoCache {
  public:
    static constexpr int64_t kLifetime = 300;

    void Set(const std::string& id, Json file);
    // False when the id is absent or expired.
    bool Get(const std::string& id, Json& file);
    void RemoveFileInfo(const std::string& id);
    void RemoveExpiredFileInfo();

  private:
    std::list<std::pair<int64_t, std::string>> listInserted;
    std::map<std::string, Json> mapFileInfo;
    std::recursive_mutex mutexCache;
};
