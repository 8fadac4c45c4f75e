#pragma once
// The account name and quota of one connection, and its cache file "user_info.json" in the
// connection folder, so that status can be shown without asking the service each time.

#include <cstdint>
#include <string>

#include "base/json.h"

class ConnectionUserInfo {
  public:
    ConnectionUserInfo() = default;
    // Reads the cache under its shared lock. A cache that cannot be read or understood is
    // deleted and the failure raised again.
    ConnectionUserInfo(std::string user, int connection_id);

    static std::string GetPath(std::string user, int connection_id);
    void FromJson(Json value);
    // Whether the cache is readable and at most 600 s old (a future time counts as fresh).
    // Never raises.
    static bool bCheckCache(std::string user, int connection_id);
    // Replaces the cache under its exclusive lock; the file ends with mode 0700 and belongs
    // to the connection's user.
    void SaveToCache(std::string user, int connection_id);

    std::string strUserName;
    int64_t i64Total = 0;
    int64_t i64Used = 0;
    int64_t i64Free = 0;
};
