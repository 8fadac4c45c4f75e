#pragma once
// The local side as the model hands it to the engine: every entry the engine deletes is
// reported before it goes, so that the model can tell a file that lost under the
// both-changed rule to a folder of its name from one lost otherwise, and every file it
// writes over is reported with what it replaced.

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "net/file_media.h"
#include "storage/local_fs.h"

class ObservedLocalFS : public LocalFS {
  public:
    using Overwritten =
        std::function<void(const std::string& replaced, int64_t i64Time, int64_t i64ByTime)>;

    ObservedLocalFS(const std::string& root, std::function<void(const std::string& id)> before,
                    Overwritten overwritten)
        : LocalFS(root),
          strRootPath(root),
          fnBeforeDelete(std::move(before)),
          fnOverwritten(std::move(overwritten)) {}

    std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") override {
        if (fnBeforeDelete) fnBeforeDelete(id);
        return LocalFS::Delete(std::move(id), std::move(seenVersion));
    }

    std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id,
                                         std::string seenVersion = "") override {
        const std::string path = strRootPath + id;
        struct stat status {};
        const bool bFile = lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
        std::string replaced;
        if (bFile) {
            std::ifstream file(path, std::ios::binary);
            replaced.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        std::unique_ptr<FileInfo> written = LocalFS::UpdateFile(media, id, seenVersion);
        // The time the download carries: the path may lead elsewhere by now, when the
        // engine moved a folder above it meanwhile.
        if (bFile && fnOverwritten)
            fnOverwritten(replaced, status.st_mtim.tv_sec, media.GetModifiedTime());
        return written;
    }

  private:
    std::string strRootPath;
    std::function<void(const std::string& id)> fnBeforeDelete;
    Overwritten fnOverwritten;
};
