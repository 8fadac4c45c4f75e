#pragma once
// Entries and listings of a sync task's local folder. An entry's id is its path below the
// root ("/" is the root itself); every value is read once, when the object is built.

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/autofd.h"
#include "storage/file_system.h"
#include "storage/folder_identity.h"
#include "storage/settings_folder.h"

// Names that listings and the watcher never report: the device's own and temporary files.
bool IsSkippedName(const std::string& name);

// Opens the entry `id` of the root `root` (a resolved path, open at `rootFD`) with `flags`,
// following links only while what they lead to lies beneath the root; an absolute link that
// leads back beneath it counts as beneath. Returns the descriptor, or -1 with errno: EXDEV
// when the way leads out of the root, else the open's errno.
int OpenBeneathRoot(int rootFD, const std::string& root, const std::string& id, int flags);
// Opens the root `root` as an O_PATH folder descriptor for OpenBeneathRoot: the descriptor, or
// -1 with errno.
int OpenRootFolder(const std::string& root);

class LocalFile : public FileInfo {
  public:
    // A link is described by what it leads to only while that lies beneath the root (the
    // test that reading a file's content applies); a path that leads out of the root is an
    // entry of type Other, which is never synced.
    LocalFile(std::string id, std::string root);
    // An entry of a listing, described from the status that the listing read relative to the
    // open folder, so that no path is resolved per entry.
    LocalFile(const std::string& parentID, std::string name, std::string root,
              const struct stat& status);

    std::string GetID() override { return strID; }
    std::string GetName() override { return strName; }
    int64_t GetSize() override { return i64Size; }
    // The access time: the status-change time says nothing about creation.
    int64_t GetCreatedTime() override { return i64CreatedTime; }
    int64_t GetModifiedTime() override { return i64ModifiedTime; }
    std::set<std::string> GetParents() override { return setParents; }
    bool IsDeleted() override { return bDeleted; }
    FileType GetFileType() override { return iFileType; }
    std::string GetHashValue(std::string type) override;
    bool QuickHash() override { return !strHash.empty(); }
    // A file's size, time to the nanosecond and inode: a write or a file saved in its place
    // changes it. Folders and entries that are not synced have none.
    std::string GetVersion() override;

    void SetDeleted(bool deleted) { bDeleted = deleted; }
    static void SetDefaultHashType(std::string type);

    // The type of the last hash computed by any entry: the key of every cached strHash, so
    // the cache serves the one hash type that the process asks for.
    static std::string str_hash_type;

    // The entry's path leads out of the root through a link: it is not synced.
    bool LeadsOutOfRoot() const { return bOutOfRoot; }

  private:
    friend class LocalFileList;
    // The entry `id` read beneath the root open at `rootFD`.
    LocalFile(int rootFD, std::string id, std::string root);
    void Read(int rootFD);
    void Describe(const struct stat& status);

    std::string strID;
    std::string strName;
    std::string strRoot;
    std::string strHash;
    // The type strHash is of.
    std::string strHashType;
    int64_t i64Size = 0;
    int64_t i64ModifiedTime = 0;
    int64_t i64CreatedTime = 0;
    int64_t i64ModifiedNanos = 0;
    uint64_t u64Inode = 0;
    bool bDeleted = false;
    bool bOutOfRoot = false;
    FileType iFileType = File;
    std::set<std::string> setParents;
};

class LocalFileList : public FileList {
  public:
    // Nothing that is or lies in `settings` is listed, and listing such a folder raises 13.
    LocalFileList(std::string id, std::string root, SettingsFolder settings = SettingsFolder());

    bool HasNext() override { return upNext != nullptr; }
    bool HasMore() override { return upNext != nullptr; }
    std::unique_ptr<FileInfo> Next() override;
    std::string GetCursor() override { return ""; }

    // The folder that was listed, as read from the descriptor the entries come from.
    const FolderIdentity& Identity() const { return folderIdentity; }
    bool OwnDevice() const { return bOwnDevice; }

  private:
    // The link `name` of the folder leads to the settings folder or into it.
    bool LeadsToSettings(const std::string& name) const;

    struct DirCloser {
        void operator()(DIR* dir) const { closedir(dir); }
    };

    std::string strID;
    std::string strRoot;
    SettingsFolder settings;
    // The root, beneath which the links of the folder are followed.
    AutoFD rootFD;
    std::unique_ptr<DIR, DirCloser> upDir;
    std::unique_ptr<FileInfo> upNext;
    FolderIdentity folderIdentity;
    bool bOwnDevice = false;
};
