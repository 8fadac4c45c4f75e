#pragma once
// The settings files (platform.json, services.json) are read on first use and read again
// only when the file at their path changes: another path, or at the same path another
// inode, size or modification time. A file replaced by a rename is seen even when its
// size and time happen to match.

#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

struct FileIdentity {
    bool bExists = false;
    int iError = 0;  // errno of the failed stat when the file is not there
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};

    static FileIdentity Of(const std::string& path);
    bool operator==(const FileIdentity& other) const;
};

template <class T>
class FileCache {
  public:
    // Calls use(const T&) under the cache's lock with the value read from `path`, calling
    // load(const FileIdentity&) -> T first when the file is not the one last read. A load
    // that raises leaves the cache as it was. Values that are not safe to share across
    // threads (json-c documents) stay safe as long as `use` copies out what it needs.
    template <class Load, class Use>
    auto With(const std::string& path, Load&& load, Use&& use) {
        std::lock_guard<std::mutex> guard(mutex);
        FileIdentity identity = FileIdentity::Of(path);
        if (!value || strPath != path || !(identityRead == identity)) {
            T loaded = load(identity);
            value.emplace(std::move(loaded));
            strPath = path;
            identityRead = identity;
        }
        return use(static_cast<const T&>(*value));
    }

  private:
    std::mutex mutex;
    std::string strPath;
    FileIdentity identityRead;
    std::optional<T> value;
};
