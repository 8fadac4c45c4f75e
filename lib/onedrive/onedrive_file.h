#pragma once
// One Graph driveItem as the storage contract sees it: a file with its size and the strongest
// hash it carries (its QuickXorHash, else its SHA-1), a folder, or something else (an item
// shared from another drive, or one that is neither).

#include <cstdint>
#include <set>
#include <string>

#include "base/json.h"
#include "storage/file_system.h"

class OneDriveFile : public FileInfo {
  public:
    // The QuickXorHash of empty content, which the service may leave out for empty files on
    // any kind of drive.
    static constexpr const char* kEmptyQuickXorHash = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";

    // From a driveItem; a missing required member raises Json::Get's error (code 59), a
    // member of the wrong kind Json's type error. The same on every kind of drive.
    explicit OneDriveFile(Json item);

    std::string GetID() override { return strID; }
    std::string GetName() override { return strName; }
    int64_t GetSize() override { return i64Size; }
    int64_t GetCreatedTime() override { return i64CreatedTime; }
    int64_t GetModifiedTime() override { return i64ModifiedTime; }
    std::set<std::string> GetParents() override { return setParents; }
    bool IsDeleted() override { return bDeleted; }
    FileType GetFileType() override { return static_cast<FileType>(iFileType); }
    ~OneDriveFile() override = default;
    // Empty for a folder, for another type than the entry's (GetHashType), and for a file
    // without a hash.
    std::string GetHashValue(std::string type) override;
    // The hash comes with the item.
    bool QuickHash() override { return true; }
    // A file's cTag, which only its content moves, so that another client's rename or move
    // does not refuse an upload; its eTag where the item gives no cTag. Empty for a folder.
    std::string GetVersion() override;

    // "QXOR", "SHA1", or empty for an item without a hash; its downloads are checked in it.
    std::string GetHashType() const { return strHashType; }
    std::string GetETag() const { return strETag; }
    std::string GetDownloadURL() const { return strDownloadUrl; }

  private:
    // Type, download address and hash.
    void ReadType(const Json& item);

    std::string strID;
    std::string strName;
    std::string strDownloadUrl;
    std::string strHashValue;
    std::string strHashType;
    std::string strETag;
    std::string strCTag;
    int64_t i64Size = 0;
    int64_t i64ModifiedTime = 0;
    int64_t i64CreatedTime = 0;
    bool bDeleted = false;
    int iFileType = 0;
    std::set<std::string> setParents;
};
