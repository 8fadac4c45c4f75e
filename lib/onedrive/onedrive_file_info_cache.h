#pragma once
// Recently seen driveItems by id. A record is fresh while it is at most 299 seconds old, so
// it is gone 300 seconds after it was stored.

#include <cstdint>

#include "storage/file_info_cache.h"

class OneDriveFileInfoCache : public FileInfoCache {
  public:
    static constexpr int64_t kLifetime = 300;

    OneDriveFileInfoCache() : FileInfoCache(kLifetime) {}
};
