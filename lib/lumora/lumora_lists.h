#pragma once
// A folder listing of the other device, fetched in pages of "list_folder" by start index,
// and its change feed, fetched in pages of "list_change" by task version. Neither retries:
// every failure reaches the caller, and a failed fetch leaves the cursor where it was.

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "storage/file_system.h"

class HttpClient;
class Lumora;

// The reply of a page or figures request, parsed and its failure raised. An empty body with a
// status other than 200 is a transport failure (HttpException code 0 "Get http Code <n>.");
// `failureLog`, when not empty, is logged first.
Json LumoraPageReply(HttpClient& client, const char* failureLog = "");

class LumoraFileList : public FileList {
  public:
    // Lists folder `uid` from entry index `start`; fetches the first page before it returns.
    LumoraFileList(Lumora& driver, std::string uid, int start);

    bool HasNext() override;
    bool HasMore() override;
    std::unique_ptr<FileInfo> Next() override;
    ~LumoraFileList() override = default;
    // The index that the next page request asks for.
    std::string GetCursor() override { return std::to_string(iStart); }

  private:
    void GetNewList();

    Lumora& driver;
    Json jsonItems{Json::Array};
    std::string strFolderID;
    int iStart = 0;
    int iIndex = 0;
    bool bHasMore = false;
};

class LumoraChangeList : public ChangeList {
  public:
    // A feed from task version `next_page`; sends nothing until it is read.
    LumoraChangeList(Lumora& driver, long next_page);

    bool HasNext() override;
    // On a used-up page always asks the device again: the feed ends on a page without changes.
    bool HasMore() override;
    std::unique_ptr<FileChange> Next() override;
    ~LumoraChangeList() override = default;
    std::string GetCursor() override { return std::to_string(i64NextPage); }
    bool HasCursor() override { return true; }

  private:
    void GetNewList();

    Lumora& driver;
    Json jsonItems{Json::Array};
    int64_t i64NextPage = 0;
    int iIndex = 0;
};
