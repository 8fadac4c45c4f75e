#pragma once
// A storage side that hands every call to another side it does not own, so that code which
// owns and releases its driver can be given a test-owned side (an in-memory one) that
// outlives it. The driver's own run flag stays with the forwarding side.

#include <fcntl.h>

#include <memory>
#include <string>

#include "base/autofd.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"
#include "storage/file_system.h"

class ForwardingFileSystem : public FileSystem {
  public:
    // With a working folder open at `workDirFD` (the side keeps a descriptor of its own),
    // GetFile writes into a new file there, as a driver does, before the target side fills it.
    ForwardingFileSystem(FileSystem& target, std::string workDir, int workDirFD = -1)
        : pTarget(&target), strWorkDir(std::move(workDir)) {
        if (workDirFD >= 0) workFolder.fd = fcntl(workDirFD, F_DUPFD_CLOEXEC, 0);
    }

    // From now on calls go to `target`, as if the service's content had changed.
    void SetTarget(FileSystem& target) { pTarget = &target; }
    // The working folder the side was built with.
    const std::string& WorkDir() const { return strWorkDir; }

    int64_t GetTotalSpace() override { return pTarget->GetTotalSpace(); }
    int64_t GetFreeSpace() override { return pTarget->GetFreeSpace(); }
    int64_t GetUsedSpace() override { return pTarget->GetUsedSpace(); }
    std::string GetUserName() override { return pTarget->GetUserName(); }
    bool SupportHash(std::string type) override { return pTarget->SupportHash(type); }
    std::string DefaultHashType() override { return pTarget->DefaultHashType(); }
    bool SupportChange() override { return pTarget->SupportChange(); }
    bool CaseSensitive() override { return pTarget->CaseSensitive(); }
    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override {
        return pTarget->CreatFolder(name, parentID);
    }
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override {
        return pTarget->GetFileInfo(id);
    }
    std::unique_ptr<FileInfo> GetRootInfo() override { return pTarget->GetRootInfo(); }
    std::unique_ptr<FileInfo> GetFile(File_Media& media, std::string id) override {
        if (workFolder.fd >= 0) {
            AutoFD fd;
            const std::string name = CreateExclusiveTarget(workFolder.fd, "forward_", fd);
            media.SetTarget(fd, workFolder.fd, name, strWorkDir + "/" + name);
        }
        return pTarget->GetFile(media, id);
    }
    std::unique_ptr<FileInfo> PutFile(File_Media& media, std::string name,
                                      std::string parentID) override {
        return pTarget->PutFile(media, name, parentID);
    }
    std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id,
                                         std::string seenVersion = "") override {
        return pTarget->UpdateFile(media, id, seenVersion);
    }
    std::unique_ptr<FileInfo> MoveFile(std::string id, std::string newName,
                                       std::string newParentID) override {
        return pTarget->MoveFile(id, newName, newParentID);
    }
    std::unique_ptr<FileInfo> MoveFileIfUnchanged(std::string id, std::string newName,
                                                  std::string newParentID,
                                                  std::string seenVersion) override {
        return pTarget->MoveFileIfUnchanged(id, newName, newParentID, seenVersion);
    }
    std::unique_ptr<FileList> ListFolder(std::string id) override {
        return pTarget->ListFolder(id);
    }
    std::unique_ptr<FileList> ListFolder(std::string id, std::string cursor) override {
        return pTarget->ListFolder(id, cursor);
    }
    std::unique_ptr<ChangeList> ListChange() override { return pTarget->ListChange(); }
    std::unique_ptr<ChangeList> ListChange(std::string cursor) override {
        return pTarget->ListChange(cursor);
    }
    std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") override {
        return pTarget->Delete(id, seenVersion);
    }
    std::unique_ptr<FileInfo> GetFileInfoUncached(std::string id) override {
        return pTarget->GetFileInfoUncached(id);
    }

    // The owner's run flag as handed to this side.
    std::atomic<bool>* RunningFlag() const { return pRunningFlag; }

  private:
    FileSystem* pTarget;
    std::string strWorkDir;
    AutoFD workFolder;
};
