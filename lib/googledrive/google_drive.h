#pragma once
// The storage side of a Google Drive account over the Drive v3 API. Items are addressed by
// their Drive ids, the root folder by the alias "root". Building a driver reads the account,
// so a connection whose account cannot be read gets no driver.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/autofd.h"
#include "base/json.h"
#include "googledrive/google_drive_oauth.h"
#include "googledrive/google_file_info_cache.h"
#include "net/http_client.h"
#include "storage/file_system.h"

class VerifiedDownload;

class GoogleDrive : public FileSystem {
  public:
    // The file-resource fields asked for in every request, commas percent-encoded.
    static constexpr const char* str_metadata_fields =
        "id%2Ckind%2Cmd5Checksum%2CmimeType%2CmodifiedTime%2CcreatedTime%2Cname%2CownedByMe"
        "%2Cowners%2Cparents%2Ctrashed%2Csize%2CheadRevisionId";
    static constexpr int64_t i64ChunkSize = 67108864;
    static constexpr int64_t kUserInfoLifetime = 300;

    // Reads the account at once and raises what that read raises. Downloads are written into
    // the working folder: the one open at `workDirFD` (the driver keeps a descriptor of its
    // own) when given, else the folder at `workDir`, opened for each download; `workDir`
    // names the folder in log lines.
    GoogleDrive(GoogleDriveOauth& oauth, std::string workDir, bool acknowledgeAbuse,
                int workDirFD = -1);
    ~GoogleDrive() override = default;

    int64_t GetTotalSpace() override;
    int64_t GetFreeSpace() override;
    int64_t GetUsedSpace() override;
    // The account's e-mail address, as last read.
    std::string GetUserName() override;
    // "user_name", "email", "quota", "normal", "available" as last read.
    Json GetUserInfo();
    std::string GetRootID() { return "root"; }

    bool SupportHash(std::string type) override { return type == "MD5"; }
    std::string DefaultHashType() override { return "MD5"; }
    bool SupportChange() override { return true; }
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
    std::unique_ptr<FileList> ListFolder(std::string id) override;
    std::unique_ptr<FileList> ListFolder(std::string id, std::string cursor) override;
    std::unique_ptr<ChangeList> ListChange() override;
    std::unique_ptr<ChangeList> ListChange(std::string cursor) override;
    std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") override;
    // Always asks the service and caches the answer; an id it does not know leaves the cache.
    std::unique_ptr<FileInfo> GetFileInfoUncached(std::string id) override;

    // The chunk loop of a resumable upload session; the finished file's entry.
    std::unique_ptr<FileInfo> UploadResumableTrunk(std::string sessionUrl, File_Media& media);
    // The name that downloads of `id` start their temporary files with.
    std::string GetTempPath(std::string id);

    // Re-reads the account when the last successful read is more than 300 seconds old.
    void UpdateUserinfo();
    // The pause of `seconds` before the next attempt of a request that failed, cut short by
    // a stop of the task or of the process. False when a task stop cut it: the caller ends
    // its attempts with the failure at hand. When the process is exiting it raises
    // "Program is exiting.", what the next request would meet at the API-call limiter.
    bool BackOff(int seconds);
    // Whether `error` is one that another try of the same request cannot mend: a refused
    // sign-in, a request throttled past the bound, no space, a move into itself.
    static bool IsFinal(const std::exception& error);
    // The service's message out of an error reply, or `defaultMessage`.
    // Raises std::system_error kNoSpace when the account's storage is full and
    // kMoveIntoItself when a move would put a folder below itself.
    std::string ParseErrorResponse(Json reply, std::string defaultMessage);
    // The same for a reply's body; a body that is not a JSON object gives `defaultMessage`, or
    // "HTTP <status>" when that is empty.
    std::string ParseErrorResponse(HttpClient& client, std::string defaultMessage);

    // Requests: each returns the performed request for the caller to judge.
    HttpClient about();
    HttpClient files_get(const std::string& id);
    HttpClient files_delete(const std::string& id);
    HttpClient upload_multipart(const std::string& metadata, const std::string& content);
    HttpClient files_list(const std::string& pageToken, const std::string& query);
    HttpClient change_startPageToken();
    HttpClient change(const std::string& pageToken);
    HttpClient files_update(const std::string& id, const std::string& body,
                            const std::map<std::string, std::string>& query);
    HttpClient update_resumable(const std::string& id, const std::string& metadata, int64_t total);
    HttpClient upload_resumable(const std::string& metadata, int64_t total);
    HttpClient upload_resumable_chunk(const std::string& sessionUrl, File_Media& media);
    // Asks a session how much it holds: an empty PUT with "bytes */<total>".
    HttpClient upload_resumable_state(const std::string& sessionUrl, int64_t total);
    // The body goes through `download`, which decides whether and where in its file a reply
    // lands.
    HttpClient files_get_media(const std::string& id, bool acknowledgeAbuse,
                               VerifiedDownload& download);
    HttpClient file_export(const std::string& id, const std::string& mimeType,
                           VerifiedDownload& download);
    // One page of a file's revisions, oldest first: id, modifiedTime, md5Checksum, size.
    HttpClient revisions_list(const std::string& id, const std::string& pageToken);
    HttpClient revisions_get_media(const std::string& id, const std::string& revisionId,
                                   VerifiedDownload& download);

    // `value` as one quoted value of the listing query language.
    static std::string QuoteQueryValue(const std::string& value);
    // "files/" and the id as one path segment.
    std::string FileUrl(const std::string& id) const;

    GoogleDriveOauth& Oauth() { return pOauth; }
    GoogleFileInfoCache& Cache() { return fileInfoCache; }

    // Written by the sync task from its "sync_abuse" setting while jobs read it.
    std::atomic<bool> bAcknowledgeAbuse;

    // The Drive API's base address (ending in "/drive/v3/") and upload address.
    const std::string str_base_url;
    const std::string str_upload_url;

  private:
    // Sends a request to `url` carrying the access token, which `fill` completes, after the
    // connection's limiter: a throttling reply (429, 503 with "Retry-After", or Drive's 403
    // rate limits) is waited out and a fresh request sent, and a refused token (401) is
    // renewed once. `performed`, when given, sees each request right after it was performed.
    // Returns the last reply; AuthFailed when the service refused the renewed token too.
    HttpClient Send(const std::string& url, const std::function<void(HttpClient&)>& fill,
                    const std::function<void(HttpClient&)>& performed = {});
    // One metadata read with its retries; caches what it reads, forgets a 404.
    std::unique_ptr<FileInfo> FetchFileInfo(const std::string& id);
    // Opens a resumable session with `client`'s reply and runs its chunk loop.
    std::unique_ptr<FileInfo> FinishUpload(HttpClient& client, File_Media& media);
    // The entry of a file resource that a write returned, cached under its id.
    std::unique_ptr<FileInfo> CacheWritten(Json resource);
    // The media download loop: resumes cut transfers, acknowledges abuse once when allowed.
    void DownloadMedia(const std::string& id, File_Media& media, VerifiedDownload& download);
    // Reads `id` past the cache and raises kChangedSinceRead unless it is still the version
    // `seenVersion`: the service takes no precondition on a write.
    void RequireVersion(const std::string& id, const std::string& seenVersion);
    // After an update of `written` that started from `seenVersion`: each revision between the
    // two is another client's write that the update replaced, kept as a conflict copy beside
    // the file. Failures are logged; the update stands.
    void KeepReplacedRevisions(const std::string& seenVersion, FileInfo& written);
    // The file's revisions, oldest first, as the service lists them.
    std::vector<Json> ListRevisions(const std::string& id);
    // One revision's content as a new file `name` in `parentID`, with the revision's time.
    void CopyRevision(const std::string& id, Json revision, const std::string& name,
                      const std::string& parentID);
    // A conflict name for `name` that is not in `taken`, the names of the folder; the name
    // chosen joins them.
    std::string FreeConflictName(const std::string& name, std::set<std::string>& taken);

    GoogleDriveOauth& pOauth;
    std::string strWorkDir;
    AutoFD workDirFD;
    std::recursive_mutex mutexUserInfo;
    int64_t i64UserInfoTime = 0;
    GoogleFileInfoCache fileInfoCache;
    // Guards the account fields below, which readers copy while a read replaces them.
    std::mutex mutexUserFields;
    std::string strEmail;
    std::string strDisplayName;
    int64_t i64TotalSpace = 0;
    int64_t i64UsedSpace = 0;
    int64_t i64FreeSpace = 0;
};
