#pragma once
// A storage entry made of plain fields, for tests that hand the index or the engine entries
// of either side without a storage behind them. Several parents are allowed.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "storage/file_system.h"

class FakeFileInfo : public FileInfo {
  public:
    FakeFileInfo() = default;
    FakeFileInfo(std::string id, std::string name, std::set<std::string> parents,
                 FileType type = File, int64_t size = 0, int64_t modifiedTime = 0);

    std::string GetID() override { return strID; }
    std::string GetName() override { return strName; }
    int64_t GetSize() override { return i64Size; }
    int64_t GetCreatedTime() override { return i64CreatedTime; }
    int64_t GetModifiedTime() override { return i64ModifiedTime; }
    std::set<std::string> GetParents() override { return setParents; }
    bool IsDeleted() override { return bDeleted; }
    FileType GetFileType() override { return iType; }
    // The hash of that type, empty when none was set.
    std::string GetHashValue(std::string type) override;
    // A hash was set and counts as at hand (bQuickHash, on by default).
    bool QuickHash() override { return bQuickHash && !mapHashes.empty(); }

    // Sets the hash of `type` and returns the entry, for chained set-up.
    FakeFileInfo& WithHash(std::string type, std::string value);

    std::string strID;
    std::string strName;
    std::set<std::string> setParents;
    FileType iType = File;
    int64_t i64Size = 0;
    int64_t i64ModifiedTime = 0;
    int64_t i64CreatedTime = 0;
    bool bDeleted = false;
    bool bQuickHash = true;
    std::map<std::string, std::string> mapHashes;
};

// A local-side entry as the local folder reports it: the id is the path below the root and
// the parent is the id of the folder that holds it ("/" for a top-level item).
FakeFileInfo LocalEntry(const std::string& id, FileInfo::FileType type = FileInfo::File,
                        int64_t size = 0, int64_t modifiedTime = 0);
