#pragma once
// One Yandex Disk resource as the storage contract sees it (a file with its size, times,
// revision and MD5, a folder, or a deleted placeholder), and a folder listing fetched in
// pages by offset. Ids are paths on the disk without the service's "disk:" prefix.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/json.h"
#include "storage/file_system.h"

class Yandex;

class YandexFile : public FileInfo {
  public:
    // From a resource object. A missing required member raises Json::Get's error (code 59),
    // a member of the wrong kind Json's type error.
    explicit YandexFile(Json resource);

    std::string GetID() override { return strID; }
    std::string GetName() override { return strName; }
    int64_t GetSize() override { return i64Size; }
    int64_t GetCreatedTime() override { return i64CreatedTime; }
    int64_t GetModifiedTime() override { return i64ModifiedTime; }
    std::set<std::string> GetParents() override { return setParents; }
    bool IsDeleted() override { return bDeleted; }
    FileType GetFileType() override { return static_cast<FileType>(iFileType); }
    ~YandexFile() override = default;
    // Empty for a folder; raises "Hash type error\n" for any type but the entry's own.
    std::string GetHashValue(std::string type) override;
    bool QuickHash() override { return true; }
    bool IsIDPath() override { return true; }
    // The MD5 and the service's "modified" text ("md5@modified"): the service has no
    // revision that a request could be made conditional on, so a write is checked against
    // a fresh read of these. Empty for folders and deleted entries.
    std::string GetVersion() override { return strVersion; }

    std::string GetHashType() const { return strMD5.empty() ? "" : "MD5"; }
    std::string GetRev() const { return strRev; }
    std::string GetResourceID() const { return strResourceID; }
    // Where the content is fetched; empty unless the lookup asked for "file".
    const std::string& GetFileLink() const { return strFileLink; }

  private:
    std::string strName;
    std::string strID;
    std::string strMD5;
    std::string strResourceID;
    std::string strRev;
    std::string strVersion;
    int64_t i64Size = 0;
    int64_t i64ModifiedTime = 0;
    int64_t i64CreatedTime = 0;
    bool bDeleted = false;
    int iFileType = FileInfo::File;
    std::set<std::string> setParents;
    std::string strFileLink;
};

class YandexFileList : public FileList {
  public:
    // The most entries asked for in one page.
    static constexpr int kPageLimit = 10000;
    static constexpr long kPageTimeLimit = 480;

    // Starts at the offset that `strCursor` holds (0 when empty) and fetches the first page
    // before it returns; a cursor that is not a number raises the conversion's error.
    YandexFileList(Yandex& yandex, std::string strFolderID, std::string strCursor);

    bool HasNext() override;
    bool HasMore() override;
    std::unique_ptr<FileInfo> Next() override;
    ~YandexFileList() override = default;
    // The offset at which the next page starts.
    std::string GetCursor() override { return std::to_string(iOffset); }

  private:
    void GetNewList();

    Yandex& yandex;
    std::string strFolderID;
    int iOffset = 0;
    int iTotal = 0;
    bool bHasMorePage = false;
    Json jsonItems{Json::Array};
    int iIndex = 0;
};
