#pragma once
// A folder listing that pages through the Drive "files" listing, and the change feed that
// pages through the Drive "changes" feed from a page token. Every entry that passes through
// either refreshes the driver's info cache.

#include <memory>
#include <string>

#include "base/json.h"
#include "storage/file_system.h"

class GoogleDrive;

class GoogleFileList : public FileList {
  public:
    // Fetches the first page before it returns; `query` is percent-encoded here.
    GoogleFileList(GoogleDrive& drive, const std::string& query, std::string pageToken);

    bool HasNext() override;
    // Fetches further pages while none of their entries is at hand and a page token is left:
    // a page may come back empty before the listing's end.
    bool HasMore() override;
    std::unique_ptr<FileInfo> Next() override;
    ~GoogleFileList() override = default;
    std::string GetCursor() override { return strPageToken; }

    // Fetches the page of strPageToken, retrying failures with back-off.
    void GetNewList();

  private:
    GoogleDrive& pDrive;
    std::string strQuery;
    std::string strPageToken;
    Json jsonFiles{Json::Array};
    int iIndex = 0;
};

class GoogleChangeList : public ChangeList {
  public:
    // An empty cursor starts from the service's current start page token.
    GoogleChangeList(GoogleDrive& drive, std::string cursor);

    bool HasNext() override;
    // Every call on an exhausted page asks the service for the next one.
    bool HasMore() override;
    std::unique_ptr<FileChange> Next() override;
    ~GoogleChangeList() override = default;
    // The page token to fetch next; after the last page, the new start page token.
    std::string GetCursor() override { return strPageToken; }
    bool HasCursor() override { return false; }

    void GetStartToken();
    void GetNewList();

  private:
    GoogleDrive& pDrive;
    std::string strPageToken;
    Json jsonChanges{Json::Array};
    int iIndex = 0;
};
