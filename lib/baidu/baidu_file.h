#pragma once
// One Baidu Netdisk entry as the storage contract sees it, built from an entry object of a
// listing or search reply, and a folder's listing read page by page. Ids are absolute paths.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/json.h"
#include "storage/file_system.h"

class BaiduDrive;

class BaiduFile : public FileInfo {
  public:
    // A missing "path" or "isdir", or a file without "size", raises Json::Get's error
    // (code 59); a member of the wrong kind raises Json's type error.
    explicit BaiduFile(Json entry);

    std::string GetID() override { return strID; }
    std::string GetName() override { return strName; }
    int64_t GetSize() override { return i64Size; }
    // The client-side times that an upload hands to the service, not the service's own.
    int64_t GetCreatedTime() override { return i64CreatedTime; }
    int64_t GetModifiedTime() override { return i64ModifiedTime; }
    std::set<std::string> GetParents() override { return setParents; }
    bool IsDeleted() override { return bDeleted; }
    FileType GetFileType() override { return static_cast<FileType>(iFileType); }
    ~BaiduFile() override = default;
    // Empty for every entry and type: the service does not promise that a listing's "md5"
    // is the MD5 of the content, and a wrong hash would make the engine take equal files for
    // different ones. Without a hash it decides by size and modified time.
    std::string GetHashValue(std::string) override { return strHashValue; }
    bool QuickHash() override { return true; }
    bool IsIDPath() override { return true; }
    // The listing's "md5" and "server_mtime" ("md5@server_mtime"): the service takes no
    // precondition, so a write is checked against a fresh read of these. Empty for folders
    // and for entries built without them (a create reply).
    std::string GetVersion() override { return strVersion; }

    // The numeric file id, as text, by which the download asks for the entry's link.
    std::string GetFSID() const { return strFSID; }

  private:
    std::string strID;
    std::string strName;
    std::string strFSID;
    std::string strHashValue;
    std::string strVersion;
    int64_t i64Size = 0;
    int64_t i64ModifiedTime = 0;
    int64_t i64CreatedTime = 0;
    bool bDeleted = false;
    int iFileType = FileInfo::File;
    std::set<std::string> setParents;
};

class BaiduFileList : public FileList {
  public:
    // `cursor` is the offset to start at, empty for the folder's start. The first page is
    // read before this returns; a missing folder raises system_error 2.
    BaiduFileList(BaiduDrive& drive, std::string path, std::string cursor);

    bool HasNext() override;
    // Reads further pages while none of their entries is at hand and the service says more
    // are left: a page may come back empty before the listing's end. Raises when the owner
    // stops while pages remain, so that a half listing never reads as the whole.
    bool HasMore() override;
    std::unique_ptr<FileInfo> Next() override;
    ~BaiduFileList() override = default;
    // The offset of the next page.
    std::string GetCursor() override { return strCursor; }

    // Reads one page, retrying a failure up to five times after waits of 1 to 16 seconds.
    void GetNewList();

  private:
    // One try: replaces page, position, cursor and has-more flag, or nothing when it raises.
    void FetchPage();

    BaiduDrive& drive;
    std::string strPath;
    std::string strCursor;
    Json jsonPage{Json::Array};
    int iIndex = 0;
    bool bHasMore = true;
};
