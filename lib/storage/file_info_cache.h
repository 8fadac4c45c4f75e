#pragma once
// Recently seen item records of a cloud driver by id, each kept for a lifetime of seconds, so
// that the metadata reads after a listing or a change page cost no request. Every value
// crosses the cache as a private deep copy: json-c nodes are not safe to share between
// threads, and a caller that changes its record must not change what the cache serves.
// Expiry is lazy: it runs at the start of every store and lookup, on the clock seam.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/json.h"

class FileInfoCache {
  public:
    // A record is served while it is younger than `lifetime` seconds.
    explicit FileInfoCache(int64_t lifetime) : i64Lifetime(lifetime) {}

    // Stores a copy under `id`, replacing what the id held and restarting its lifetime.
    void Set(const std::string& id, Json file);
    // A copy of the fresh record under `id`; false, with `file` untouched, when there is none.
    bool Get(const std::string& id, Json& file);
    void RemoveFileInfo(const std::string& id);
    void RemoveExpiredFileInfo();

  private:
    const int64_t i64Lifetime;
    // (time stored, id), oldest first: expiry stops at the first fresh pair.
    std::list<std::pair<int64_t, std::string>> listInserted;
    // Each record with its place in `listInserted`, so that a record stored again leaves its
    // old place without a walk of the list.
    struct Stored {
        Json file;
        std::list<std::pair<int64_t, std::string>>::iterator inserted;
    };
    std::map<std::string, Stored> mapFileInfo;
    std::recursive_mutex mutexCache;
};
