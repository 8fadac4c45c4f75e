#pragma once
// Recently seen Drive file resources by id, each kept for 300 seconds.

#include <cstdint>

#include "storage/file_info_cache.h"

class GoogleFileInfoCache : public FileInfoCache {
  public:
    static constexpr int64_t kLifetime = 300;

    GoogleFileInfoCache() : FileInfoCache(kLifetime) {}
};
