#pragma once
// One entry of the other device (a file, a folder, or another kind of entry) and one change
// of its change feed. Every member of an entry is required: the device writes them all.

#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "base/json.h"
#include "storage/file_system.h"

class LumoraFile : public FileInfo {
  public:
    // A missing member raises Json::Get's error (code 59), a string or flag of the wrong kind
    // Json's type error. "hash" is read for files only.
    explicit LumoraFile(Json entry);

    std::string GetID() override { return strID; }
    std::string GetName() override { return strName; }
    int64_t GetSize() override { return i64Size; }
    // The time of the entry's current version.
    int64_t GetCreatedTime() override { return i64CreatedTime; }
    int64_t GetModifiedTime() override { return i64ModifiedTime; }
    std::set<std::string> GetParents() override { return setParents; }
    bool IsDeleted() override { return bDeleted; }
    FileType GetFileType() override { return static_cast<FileType>(iFileType); }
    ~LumoraFile() override = default;
    // The MD5 in upper case, empty for a folder whatever the type; any type but "MD5"
    // raises "Hash type error\n".
    std::string GetHashValue(std::string type) override;
    bool QuickHash() override { return true; }

    std::string GetHashType() const { return "MD5"; }
    // What every update, move and delete of the entry must name.
    int GetRevision() const { return iVersion; }
    // The device's version number of a file, which every write of it raises; empty for
    // folders.
    std::string GetVersion() override {
        return iFileType == FileInfo::File ? std::to_string(iVersion) : "";
    }

  private:
    std::string strID;
    std::string strName;
    std::string strHash;
    int iVersion = 0;
    int64_t i64Size = 0;
    int64_t i64ModifiedTime = 0;
    int64_t i64CreatedTime = 0;
    bool bDeleted = false;
    int iFileType = FileInfo::File;
    std::set<std::string> setParents;
};

class LumoraChange : public FileChange {
  public:
    // Reads "uid" and "deleted" now; the rest of the entry when its details are asked for.
    explicit LumoraChange(Json entry);

    std::string GetFileID() override { return strID; }
    bool IsDeleted() override { return bDeleted; }
    int64_t GetTime() override { return tTime; }
    // The entry as the change carries it, a deleted one too.
    std::unique_ptr<FileInfo> GetFileInfo() override;
    ~LumoraChange() override = default;

  private:
    Json jsonEntry;
    std::string strID;
    bool bDeleted = false;
    int64_t tTime = 0;
};
