#pragma once
// The storage side of a OneDrive account over the Microsoft Graph v1.0 API, on the signed-in
// user's own drive. Items are addressed by their Graph ids, the root by the alias "root".
// Building a driver reads the account, so a connection whose account cannot be read gets no
// driver.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/autofd.h"
#include "base/json.h"
#include "net/http_client.h"
#include "onedrive/onedrive_file_info_cache.h"
#include "onedrive/onedrive_lists.h"
#include "onedrive/onedrive_oauth.h"
#include "storage/file_system.h"

class OneDrive : public FileSystem {
  public:
    static constexpr int64_t I64_OneDrive_Max_File_Size = 21474836480;
    static constexpr int64_t I64_OneDrive_Business_Max_File_Size = 16106127360;
    static constexpr int64_t kUserInfoLifetime = 60;
    static constexpr long kRequestTimeLimit = 60;

    // Set by every account read of any driver in the process from the drive's type: the
    // daemon serves one connection, so all its drivers agree on it.
    static std::atomic<bool> bIsBusiness;
    // Puts the flag back to its value at start. For tests only.
    static void ResetBusinessFlagForTests() { bIsBusiness = false; }

    // Reads the account at once and raises what that read raises. `workFolder` takes the
    // temporary files of downloads: the folder open at `workDirFD` (the driver keeps a
    // descriptor of its own) when given, else the folder at `workFolder`, opened for each
    // download; `workFolder` then only names the files in log lines.
    OneDrive(OneDriveOauth& credential, std::string workFolder, int workDirFD = -1);
    ~OneDrive() override = default;

    int64_t GetTotalSpace() override;
    int64_t GetFreeSpace() override;
    int64_t GetUsedSpace() override;
    // The account's userPrincipalName, as last read.
    std::string GetUserName() override;
    // "name", "email", "quota", "normal", "available" as last read, and the service's "link".
    Json GetUserInfo();

    // The one hash that the service gives on every kind of drive.
    std::string DefaultHashType() override { return "QXOR"; }
    bool SupportHash(std::string type) override { return type == DefaultHashType(); }
    bool SupportChange() override { return true; }
    bool CaseSensitive() override { return false; }
    int64_t GetMaxSyncSize() const {
        return bIsBusiness ? I64_OneDrive_Business_Max_File_Size : I64_OneDrive_Max_File_Size;
    }

    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override;
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override;
    std::unique_ptr<FileInfo> GetRootInfo() override;
    std::unique_ptr<FileInfo> GetFile(File_Media& media, std::string id) override;
    std::unique_ptr<FileInfo> PutFile(File_Media& media, std::string name,
                                      std::string parentID) override;
    std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id,
                                         std::string seenVersion = "") override;
    std::unique_ptr<FileInfo> MoveFile(std::string id, std::string newName,
                                       std::string newParentID) override;
    // Sends `seenVersion` as "If-Match"; a folder, which has no version, moves as it is.
    std::unique_ptr<FileInfo> MoveFileIfUnchanged(std::string id, std::string newName,
                                                  std::string newParentID,
                                                  std::string seenVersion) override;
    std::unique_ptr<FileList> ListFolder(std::string id) override;
    std::unique_ptr<FileList> ListFolder(std::string id, std::string cursor) override;
    std::unique_ptr<ChangeList> ListChange() override;
    std::unique_ptr<ChangeList> ListChange(std::string cursor) override;
    std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") override;
    // Always asks the service and caches the answer; an id it does not know leaves the cache
    // and raises code 2.
    std::unique_ptr<FileInfo> GetFileInfoUncached(std::string id) override;

    // The name form of a download's temporary file: the process id and the item id in the
    // work folder. The file itself takes a unique suffix after it.
    std::string GetTempPath(std::string id);
    // The delta feed's record of repeated pages, shared by this driver's feeds.
    OneDriveChangeRepeats& ChangeRepeats() { return changeRepeats; }

    // Sends one Graph request under the retry policy: `request` fills a fresh client (address,
    // method, headers with a freshly read access token, body, time limit) and performs it,
    // once per try. A 401 renews the token once and sends again; a second 401 raises
    // AuthFailed. A throttling reply (429, or 503 with "Retry-After") is waited out as the
    // service asks (the shared Throttle rule) and sent again. The client of the last try is
    // returned whatever its status; the caller judges it. Every wait also ends, with
    // "Program is exiting.", once `aborted` returns true.
    HttpClient PerformAndRetry(const std::function<void(HttpClient&)>& request,
                               const std::function<bool()>& aborted = {});
    // A GET of `url` under the retry policy.
    HttpClient get(const std::string& url, const std::function<bool()>& aborted = {});
    // The item address of `id` ("root" for an empty id or "/"), the id as one path segment.
    std::string get_url_of_id(std::string id) const;
    // Whether `url` lies on the service's own host (scheme, host and port of the Graph
    // address): only there may a stored address be sent with the account's token.
    bool IsServiceAddress(const std::string& url) const;

    // Re-reads the account when the last successful read is more than 60 seconds old.
    void UpdateUserinfo();

    // The service's message in an error reply, or `defaultMsg` when the reply carries none
    // that says more (also for "UnknownError"). Never raises.
    static std::string GetErrorMsgFromResponse(const std::string& response,
                                               const std::string& defaultMsg);
    // The reply's "error"."code", or "". Never raises.
    static std::string GetErrorCodeFromResponse(const std::string& response);
    // Raises the error of a refused write (create, upload session, move, rename, delete) by
    // the service's error codes: 17 a taken name, 116 a newer version met by a write given
    // one (`conditional`), 28 no space, kNameRefused a name the service does not take; else
    // the service's message, or `what` and the status for a reply that is not its error.
    [[noreturn]] static void RaiseWriteError(HttpClient& client, const std::string& what,
                                             bool conditional = false);

    // Uploads ---------------------------------------------------------------------------
    // The largest fragment of an upload session: under the service's 60 MiB per request, and
    // a multiple of its 320 KiB unit, which every fragment but the last must keep.
    static constexpr int64_t i64ChunkSize = 62586880;

    // New content of the item `id` only while it is still the version `seenVersion`; an
    // empty version puts no condition.
    struct UploadCondition {
        std::string id;
        std::string seenVersion;
    };

    // An empty file in one request to `url` + "/content", any other through an upload
    // session at `url` + "/createUploadSession"; then the local times, when the service kept
    // others, and on business drives the removal of the version that change leaves. Under a
    // condition the item found at another version raises kChangedSinceRead.
    std::unique_ptr<FileInfo> upload(File_Media& media, std::string url,
                                     std::string conflictBehavior,
                                     const UploadCondition& condition = {});
    HttpClient upload_small(std::string url, File_Media& media, std::string conflictBehavior,
                            const std::string& ifMatch = "");
    // The reply of the last fragment, 200 or 201; every other outcome raises. Under a
    // condition the session is opened with it, and the item is read again before the last
    // fragment, which commits the content and takes no condition of its own.
    HttpClient upload_large(std::string url, File_Media& media, std::string conflictBehavior,
                            const UploadCondition& condition = {});
    HttpClient create_upload_session(std::string url, std::string conflictBehavior, long created,
                                     long modified, const std::string& ifMatch = "");
    // One fragment: the medium's window, to an address that authorises it by itself.
    HttpClient upload_bytes(std::string uploadUrl, File_Media& media);
    HttpClient cancel_upload_session(std::string uploadUrl);
    HttpClient files_update(std::string id, std::string body);
    // Writes the times into the item's fileSystemInfo; the item as the service now has it.
    std::unique_ptr<FileInfo> UpdateFileTime(std::string id, long created, long modified);
    HttpClient list_versions(std::string id);
    HttpClient delete_versions(std::string id, std::string versionID);
    // Deletes the version that follows one with the local modified time exactly and that
    // lies within a second of the time the upload reported; at most one per call.
    void DeleteDupVersion(std::string id, long localModified, long uploadedModified);

    OneDriveOauth& Oauth() { return credential; }
    OneDriveFileInfoCache& Cache() { return fileInfoCache; }

    // The Graph address of the signed-in user, ending in "/v1.0/me".
    const std::string str_base_url;

  private:
    // The request of every single-item call: address, token, time limit.
    void Prepare(HttpClient& client, const std::string& url);
    // One metadata read; caches what it reads, forgets a 404.
    std::unique_ptr<FileInfo> FetchFileInfo(const std::string& id,
                                            const std::function<bool()>& aborted = {});
    // The entry of a driveItem that a write returned, cached under its id.
    std::unique_ptr<FileInfo> CacheWritten(Json item);

    // Whether the folder `folderID` is `ancestorID` or lies below it, by the service's
    // present parents; false when that cannot be read.
    bool LiesWithin(const std::string& folderID, const std::string& ancestorID);
    // Parents followed at most, so that a loop in the replies cannot hold the caller.
    static constexpr int kMaxFolderDepth = 256;

    // The folder of temporary download files, when the owner gave it open.
    AutoFD workDirFD;
    OneDriveChangeRepeats changeRepeats;

    OneDriveOauth& credential;
    std::string strWorkFolder;
    std::recursive_mutex mutexUserInfo;
    int64_t i64UserInfoTime = 0;
    OneDriveFileInfoCache fileInfoCache;
    std::string strUserName;
    std::string strDisplayName;
    int64_t i64TotalSpace = 0;
    int64_t i64UsedSpace = 0;
    int64_t i64FreeSpace = 0;

    // Uploads: the status of an upload session, asked without a token.
    HttpClient upload_session_state(const std::string& uploadUrl);
};
