#pragma once
// One Dropbox metadata entry as the storage contract sees it: a file with its size, times,
// revision and content hash, a folder, or a deleted entry. Its id is its lower-case path.

#include <cstdint>
#include <set>
#include <string>

#include "base/json.h"
#include "storage/file_system.h"

class DropboxFile : public FileInfo {
  public:
    // From a metadata object; a missing required member raises Json::Get's error (code 59),
    // a member of the wrong kind Json's type error, an unknown ".tag" "Unknown .tag".
    explicit DropboxFile(Json entry);

    std::string GetID() override { return strID; }
    std::string GetName() override { return strName; }
    int64_t GetSize() override { return i64Size; }
    int64_t GetCreatedTime() override { return i64CreatedTime; }
    int64_t GetModifiedTime() override { return i64ModifiedTime; }
    std::set<std::string> GetParents() override { return setParents; }
    bool IsDeleted() override { return bDeleted; }
    FileType GetFileType() override { return static_cast<FileType>(iFileType); }
    ~DropboxFile() override = default;
    // Empty for a folder; raises "Hash type error\n" for any type but the entry's own.
    std::string GetHashValue(std::string type) override;
    bool QuickHash() override { return true; }
    bool IsIDPath() override { return true; }
    // The file's "rev"; a folder has none.
    std::string GetVersion() override { return strRev; }

    std::string GetRev() const { return strRev; }
    std::string GetDropboxID() const { return strDropboxID; }
    std::string GetHashType() const { return strHashType; }

  private:
    // Type, deleted flag and hash from ".tag"; returns the type.
    int FindType(Json& entry);

    std::string strID;
    std::string strName;
    std::string strDropboxID;
    std::string strRev;
    std::string strHashValue;
    std::string strHashType;
    int64_t i64Size = 0;
    int64_t i64ModifiedTime = 0;
    int64_t i64CreatedTime = 0;
    bool bDeleted = false;
    int iFileType = 0;
    std::set<std::string> setParents;
};
