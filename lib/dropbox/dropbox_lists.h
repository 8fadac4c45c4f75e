#pragma once
// A folder listing over the pages of files/list_folder, and the account's change feed over
// files/list_folder/continue from a cursor that the caller keeps between runs.

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "storage/file_system.h"

class Dropbox;

class DropboxFileList : public FileList {
  public:
    // With a cursor the listing continues from it and `path` is not sent. The first page is
    // fetched before this returns.
    DropboxFileList(Dropbox& drive, std::string path, std::string cursor);

    bool HasNext() override;
    // Fetches further pages while none of their entries is at hand and the service says
    // more are left: a page may come back empty before the listing's end.
    bool HasMore() override;
    std::unique_ptr<FileInfo> Next() override;
    ~DropboxFileList() override = default;
    // The cursor after the last page fetched.
    std::string GetCursor() override { return strCursor; }

  private:
    void GetNewList();

    Dropbox& drive;
    std::string strCursor;
    std::string strPath;
    bool bHasMore = false;
    Json jsonEntries{Json::Array};
    int iIndex = 0;
};

class DropboxChange : public FileChange {
  public:
    explicit DropboxChange(Json entry);

    std::string GetFileID() override { return strID; }
    bool IsDeleted() override { return bDeleted; }
    // When the change was taken from the feed.
    int64_t GetTime() override { return i64Time; }
    // None for a deleted entry.
    std::unique_ptr<FileInfo> GetFileInfo() override;
    ~DropboxChange() override = default;

  private:
    std::string strID;
    bool bDeleted = false;
    int64_t i64Time = 0;
    Json jsonEntry{nullptr};
    bool bHasEntry = false;
};

class DropboxChangeList : public ChangeList {
  public:
    // An empty cursor asks the service for the account's cursor now.
    DropboxChangeList(Dropbox& drive, std::string cursor);

    bool HasNext() override;
    // Every call on a used-up page fetches the page after the cursor.
    bool HasMore() override;
    std::unique_ptr<FileChange> Next() override;
    ~DropboxChangeList() override = default;
    std::string GetCursor() override { return strCursor; }
    bool HasCursor() override { return true; }

  private:
    void GetNewList();

    Dropbox& drive;
    std::string strCursor;
    Json jsonEntries{Json::Array};
    int iIndex = 0;
};
