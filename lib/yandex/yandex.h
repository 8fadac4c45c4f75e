#pragma once
// The storage side of a Yandex Disk account over the Disk REST API v1. Entries are named by
// their paths on the disk, the root by "/"; the service has no change feed, so the engine
// lists the remote side again instead. Content is compared by MD5 and names are
// case-sensitive. Building a driver reads the disk information, so a connection whose token
// or account kind the service refuses gets no driver.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/autofd.h"
#include "net/http_client.h"
#include "storage/file_system.h"
#include "yandex/yandex_errors.h"
#include "yandex/yandex_oauth.h"

class Yandex : public FileSystem {
  public:
    static constexpr int64_t kDefaultMaxFileSize = 10737418240;
    static constexpr int64_t kUserInfoLifetime = 60;
    static constexpr long kRequestTimeLimit = 240;
    // Seconds between two polls of an asynchronous operation, and the longest wait for one.
    static constexpr int kOperationPollSeconds = 10;
    static constexpr int kOperationWaitSeconds = 3600;

    // Reads the disk information at once and raises what that read raises. `oauth` must
    // outlive the driver; `strTempPath` takes the temporary files of downloads, which go into
    // the folder open at `workDirFD` (the driver keeps a descriptor of its own) when given.
    Yandex(YandexOauth& oauth, std::string strTempPath, int workDirFD = -1);
    ~Yandex() override = default;

    int64_t GetTotalSpace() override;
    int64_t GetFreeSpace() override;
    int64_t GetUsedSpace() override;
    // The account's login name, as the last refresh copied it.
    std::string GetUserName() override;

    bool SupportHash(std::string type) override { return type == "MD5"; }
    std::string DefaultHashType() override { return "MD5"; }
    bool SupportChange() override { return false; }
    bool CaseSensitive() override { return true; }
    int64_t GetMaxFileSize() const { return i64MaxFileSize.load(); }

    // An existing folder of that path is returned; a file that holds the name raises
    // std::system_error 17, a missing parent std::system_error 2.
    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override;
    // A deleted placeholder when the path does not exist; AuthFailed for a token refused
    // after its renewal, std::runtime_error for any other refusal.
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override;
    std::unique_ptr<FileInfo> GetRootInfo() override;
    std::unique_ptr<FileInfo> GetFile(File_Media& media, std::string id) override;
    std::unique_ptr<FileInfo> PutFile(File_Media& media, std::string name,
                                      std::string parentID) override;
    std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id,
                                         std::string seenVersion = "") override;
    // A taken target raises std::system_error 17 and changes nothing; a missing source 2.
    std::unique_ptr<FileInfo> MoveFile(std::string id, std::string newName,
                                       std::string newParentID) override;
    std::unique_ptr<FileList> ListFolder(std::string id) override;
    std::unique_ptr<FileList> ListFolder(std::string id, std::string cursor) override;
    // None: the service has no change feed.
    std::unique_ptr<ChangeList> ListChange() override;
    std::unique_ptr<ChangeList> ListChange(std::string cursor) override;
    // The entry moves to the service's trash. The root is refused with std::system_error
    // EPERM before any request: the service answers its delete as that of a missing entry,
    // which would read as the whole disk gone.
    std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") override;

    // A request to `strPath` under the API's base with the access token `token` and the time
    // limit; no method and no query set.
    HttpClient apiRequest(std::string strPath, const std::string& token);
    // Sends `attempt` (which builds, fills and performs a fresh request) again after every
    // throttling reply, once the wait the service asked for has passed (lib/net/throttle.h).
    // For requests that carry no token of the account: the transfer addresses.
    HttpClient Send(const std::function<HttpClient()>& attempt);
    // Send for a request of the API, which `attempt` builds with the access token it is given.
    // A 401 renews the token once and sends the request again with the new one; a 401 to that
    // one, or a refused renewal, raises AuthFailed.
    HttpClient SendApi(const std::function<HttpClient(const std::string& token)>& attempt);
    // The "description" of an error reply, the reply itself when it is not such an object,
    // or `strDefaultMsg` for an empty reply. Never raises.
    static std::string GetErrorMsgFromResponse(std::string strResponse, std::string strDefaultMsg);
    // The "error" name of an error reply, empty when there is none. Never raises.
    static std::string GetErrorName(const std::string& strResponse);
    // The code that the engine acts on for an error reply, by its name (or, for a full disk,
    // its status): 17 a resource holds the path, 2 a path or its folder is missing, kNoSpace
    // the disk is full; 0 for any other cause. Never raises.
    static int CodeOfError(int status, const std::string& strResponse);
    // Re-reads the disk information when the last successful read is more than 60 s old.
    void UpdateUserinfo();
    // The working folder joined with the process, the thread, the time and `strKey`.
    std::string GetTempPath(std::string strKey);

    // The shared upload of PutFile and UpdateFile: one upload address, one PUT. A non-empty
    // `seenVersion` is checked against a fresh read right before the PUT.
    std::unique_ptr<FileInfo> Upload(File_Media& media, std::string path, bool overwrite,
                                     const std::string& seenVersion = "");

    // The API's base address ("api" of services.json, ".../v1/disk"), read when the driver is
    // built. Each driver keeps its own: drivers are built on several threads at once.
    const std::string strRequestUrl;

  private:
    // The entry at `path` right after the service accepted a write there. The service may
    // still be settling it: a lookup that finds nothing is repeated after 1, 2, 4 and 8 s,
    // and one that still finds nothing raises std::runtime_error naming `operation`, so that a
    // file just written is never reported deleted.
    std::unique_ptr<FileInfo> WrittenEntry(const std::string& path, const std::string& operation);
    // Raises std::system_error kChangedSinceRead when the entry at `id`, read afresh, is no
    // longer `seenVersion`: the service takes no precondition, so this read is what stands
    // between another client's write and the request that would replace or remove it.
    void CheckUnchanged(const std::string& id, const std::string& seenVersion,
                        const std::string& operation);
    // Polls the operation of a 202 reply until it ends; `failure` begins the error text.
    void WaitOperation(const std::string& reply, const std::string& failure);
    // Sleeps `seconds` a second at a time; raises "Program is exiting." when the task or the
    // process stops first, or "get file error" when `media` is aborted.
    void SleepOrStop(int seconds, File_Media* media = nullptr);

    YandexOauth& oauth;
    std::string strTempPath;
    AutoFD workDirFD;
    std::recursive_mutex mutexUserInfo;
    int64_t tUserInfoTime = 0;
    // Read by uploads without the user-info mutex, which a refresh holds through a request.
    std::atomic<int64_t> i64MaxFileSize{kDefaultMaxFileSize};
    std::string strUserName;
    int64_t i64TotalSpace = 0;
    int64_t i64UsedSpace = 0;
    int64_t i64FreeSpace = 0;
};
