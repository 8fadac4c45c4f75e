#pragma once
// The local side as the model hands it to the engine: every entry the engine deletes is
// reported before it goes, so that the model can tell a file that lost under the
// both-changed rule to a folder of its name from one lost otherwise, and every file it
// writes over is reported with what it replaced. Folder times may follow the clock.

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "folder_times.h"
#include "net/file_media.h"
#include "storage/local_fs.h"

class ObservedLocalFS : public LocalFS {
  public:
    using Overwritten =
        std::function<void(const std::string& replaced, int64_t i64Time, int64_t i64ByTime)>;

    // With `restamp`, folder times follow the clock in force (see folder_times.h) wherever
    // the engine reads or writes the tree.
    ObservedLocalFS(const std::string& root, std::function<void(const std::string& id)> before,
                    Overwritten overwritten, bool restamp)
        : LocalFS(root),
          strRootPath(root),
          fnBeforeDelete(std::move(before)),
          fnOverwritten(std::move(overwritten)),
          bRestamp(restamp) {}

    std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") override {
        Restamped restamped(*this);
        if (fnBeforeDelete) fnBeforeDelete(id);
        return LocalFS::Delete(std::move(id), std::move(seenVersion));
    }

    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override {
        Restamped restamped(*this);
        return LocalFS::CreatFolder(std::move(name), std::move(parentID));
    }

    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override {
        Restamped restamped(*this);
        return LocalFS::GetFileInfo(std::move(id));
    }

    std::unique_ptr<FileInfo> GetFile(File_Media& media, std::string id) override {
        Restamped restamped(*this);
        return LocalFS::GetFile(media, std::move(id));
    }

    std::unique_ptr<FileInfo> PutFile(File_Media& media, std::string name,
                                      std::string parentID) override {
        Restamped restamped(*this);
        return LocalFS::PutFile(media, std::move(name), std::move(parentID));
    }

    std::unique_ptr<FileInfo> MoveFile(std::string id, std::string newName,
                                       std::string newParentID) override {
        Restamped restamped(*this);
        return LocalFS::MoveFile(std::move(id), std::move(newName), std::move(newParentID));
    }

    using LocalFS::ListFolder;
    std::unique_ptr<FileList> ListFolder(std::string id) override {
        Restamped restamped(*this);
        return LocalFS::ListFolder(std::move(id));
    }

    using LocalFS::ListChange;
    std::unique_ptr<ChangeList> ListChange() override {
        Restamped restamped(*this);
        return LocalFS::ListChange();
    }

    std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id,
                                         std::string seenVersion = "") override {
        Restamped restamped(*this);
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
    // Folder times before the engine reads the tree and after it wrote there.
    class Restamped {
      public:
        explicit Restamped(const ObservedLocalFS& fs) : fs(fs) { fs.Restamp(); }
        ~Restamped() { fs.Restamp(); }
        Restamped(const Restamped&) = delete;
        Restamped& operator=(const Restamped&) = delete;

      private:
        const ObservedLocalFS& fs;
    };

    void Restamp() const {
        if (bRestamp) RestampFolders(strRootPath);
    }

    std::string strRootPath;
    std::function<void(const std::string& id)> fnBeforeDelete;
    Overwritten fnOverwritten;
    bool bRestamp = false;
};
