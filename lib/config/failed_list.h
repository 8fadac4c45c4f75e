#pragma once
// FailedFileInfo: one file that a sync task could not transfer, and the task's failed list
// "<task id>.failed_list" in the connection's task folder, read and written under its
// "_lock" file (shared to read, exclusive to write or remove).

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

class FailedFileInfo {
  public:
    FailedFileInfo() = default;
    explicit FailedFileInfo(Json value);
    FailedFileInfo(std::string path, std::string type, long size, std::string errorMsg);
    FailedFileInfo(std::string path, std::string type, long size, std::string errorMsg, int weight);

    void Set(std::string path, std::string type, long size, std::string errorMsg, int weight);
    // The four stored keys; the weight stays in memory.
    Json GetJson() const;
    // All four keys are required; the weight is left as it was.
    void FromJson(Json value);

    static void SaveList(std::string user, int connection_id, int task_id,
                         std::vector<FailedFileInfo> list);
    // A missing or broken list gives the records read before the failure; only a lock that
    // cannot be had raises.
    static std::vector<FailedFileInfo> LoadList(std::string user, int connection_id, int task_id);
    static std::vector<FailedFileInfo> LoadConnectionList(std::string user, int connection_id);
    static void RemoveList(std::string user, int connection_id);

    std::string strPath;
    // "upload" or "download".
    std::string strType;
    int64_t i64Size = 0;
    std::string strErrorMsg;
    // Failure weight the sync engine adds up; never stored.
    int iFailedCount = 0;
    // When the sync engine may try the entry again (seconds since the epoch), and whether a
    // full listing already brought that try forward; never stored.
    int64_t i64NextTry = 0;
    bool bListingTry = false;
    // The system error code of the last failure (0 for another kind), and how many tries in
    // a row the service throttled; never stored.
    int iErrorCode = 0;
    int iThrottledTries = 0;
};
