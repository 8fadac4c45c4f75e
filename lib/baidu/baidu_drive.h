#pragma once
// The storage side of a Baidu Netdisk account over the open platform's REST API. Entries are
// named by their absolute paths, the root by "/"; the service has no change feed, so the
// engine lists the whole remote side again instead. Building a driver reads the account, so
// a connection whose token the service refuses gets no driver.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baidu/baidu_oauth.h"
#include "base/autofd.h"
#include "base/json.h"
#include "net/http_client.h"
#include "storage/file_system.h"

class BaiduDrive : public FileSystem {
  public:
    static inline const std::string strRootID = "/";
    static constexpr int64_t i64ChunkSize = 4194304;
    static constexpr int64_t kUserInfoLifetime = 60;
    static constexpr long kRequestTimeLimit = BaiduOauth::kRequestTimeLimit;
    // The most entries the service is asked for in one page.
    static constexpr const char* kPageLimit = "10000";

    // Reads the account at once and raises what that read raises. `credential` must outlive
    // the driver. Downloads go into the folder open at `workDirFD` (the driver keeps a
    // descriptor of its own) when given, else the folder at `workFolder`.
    BaiduDrive(BaiduOauth& credential, std::string workFolder, int workDirFD = -1);
    ~BaiduDrive() override = default;

    int64_t GetTotalSpace() override;
    int64_t GetFreeSpace() override;
    int64_t GetUsedSpace() override;
    // The account's "baidu_name", as last read.
    std::string GetUserName() override;
    // "user_name", "email" (the account's uk number), "quota", "normal", "available" as last
    // read.
    Json GetUserInfo();
    std::string GetRootID() { return strRootID; }

    bool SupportHash(std::string type) override { return type == "MD5"; }
    std::string DefaultHashType() override { return "MD5"; }
    bool SupportChange() override { return false; }

    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override;
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override;
    // From a listing of the parent folder: the search that GetFileInfo asks first reads an
    // index that may still hold an earlier version of the entry.
    std::unique_ptr<FileInfo> GetFileInfoUncached(std::string id) override;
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
    // None: the service has no change feed.
    std::unique_ptr<ChangeList> ListChange() override;
    std::unique_ptr<ChangeList> ListChange(std::string cursor) override;
    std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") override;

    // The account requests, performed; their replies are judged by the caller.
    HttpClient quota();
    HttpClient uinfo();
    // Re-reads quota and account when the last complete read is more than 60 seconds old.
    void UpdateUserinfo();

    // The entry's metadata with its download link, after the "files_get" limiter; every
    // reply is checked for throttling and handed back unjudged.
    HttpClient files_get(std::string fsid);
    // One page of a folder listing from offset `start` (none when empty), after the
    // "files_list" limiter. Raises system_error 2 for a missing folder, AuthFailed for a
    // refused token, system_error 17 for "already exists", runtime_error for the rest.
    HttpClient files_list(std::string path, std::string start);
    // One page of a search below `dir`, after the "files_search" limiter; every reply is
    // checked for throttling and handed back unjudged.
    Json files_search(std::string dir, std::string key, int page);

    // Sends the request that `make` builds with the access token it is given and performs,
    // each send after the limiter of `api` (none when empty). A throttling reply (429, 503
    // with "Retry-After", or the service's own throttling codes in the body) is waited out
    // and sent again; a refused token is renewed once. Returns the last reply; AuthFailed
    // when the service refused the renewed token too.
    HttpClient Send(const std::string& api,
                    const std::function<HttpClient(const std::string& token)>& make);
    // Whether another try of the same request cannot mend `error`: a refused sign-in, or
    // throttling past the bound.
    static bool IsFinal(const std::exception& error);
    // The reply's body as a JSON object; runtime_error "<operation>: HTTP <status>" when it
    // is none.
    static Json JsonOf(HttpClient& client, const std::string& operation);
    // The service's ways of saying "throttled" and "this access token is not good".
    static bool IsThrottlingReply(HttpClient& client);
    static bool IsRefusedTokenReply(HttpClient& client);

    // Lowers the allowance of `api` when the reply reports throttling.
    void CheckQueriesLimit(Json reply, std::string api);
    // The message of a failed reply. Raises AuthFailed for a refused token, and
    // std::system_error by cause: 17 an entry that already exists, 2 one that does not,
    // kNameRefused a name the service does not allow, kNoSpace a full account.
    std::string ParseErrorResponse(Json reply);
    // The same for a reply's body; "HTTP <status>" for a body that is not a JSON object.
    std::string ParseErrorResponse(HttpClient& client);
    // The "error"."message" of a reply body, or `defaultText`; never raises.
    static std::string GetErrorMsgFromResponse(std::string body, std::string defaultText);

    // The entry for `path` marked deleted, as a file; no request.
    std::unique_ptr<FileInfo> CreateDeleteFileInfo(std::string path);
    // Whether `fsid` is a file id of the service: decimal digits and nothing else.
    static bool IsFsId(const std::string& fsid);
    // Where the download of the entry with the fs id `fsid` is kept. Raises runtime_error
    // for an fs id that is not a decimal number: the id becomes part of a local file name.
    std::string GetTempPath(std::string fsid);

    // The block upload of `fmFile` to `path`: digests, precreate, the parts in order, create.
    // Returns the performed create request, unjudged. `bOverwrite` replaces a file at the
    // path; without it the service refuses a path that exists. A non-empty `seenVersion` is
    // checked against a fresh read right before create: the parts of a large file take
    // minutes, and create replaces whatever another client wrote meanwhile.
    HttpClient Upload(std::string path, File_Media& fmFile, bool bOverwrite,
                      const std::string& seenVersion = "");
    HttpClient upload_precreate(std::string path, std::vector<std::string>& vBlockMD5, long size,
                                bool bOverwrite);
    HttpClient upload_part(std::string path, std::string strUploadID, int partseq,
                           File_Media& fmFile);
    HttpClient upload_create(std::string path, std::vector<std::string>& vBlockMD5, long size,
                             bool bOverwrite, std::string strUploadID, long mtime, long ctime);

    BaiduOauth& Oauth() { return credential; }

    // The API host as services.json named it when the driver was built.
    const std::string strApiBase;
    // The file endpoint ("/rest/2.0/xpan/file" on the API host).
    const std::string str_base_url;

  private:
    // Raises std::system_error kChangedSinceRead when the entry at `id`, read afresh, is no
    // longer `seenVersion`.
    void CheckUnchanged(const std::string& id, const std::string& seenVersion,
                        const std::string& operation);
    // The entry that a successful create reply describes: its "path", "fs_id", "isdir" and
    // "size", with "local_mtime" and "local_ctime" of `times` when it is not null.
    std::unique_ptr<FileInfo> EntryFromCreateReply(const Json& reply, const Json& times);
    // The create reply of a finished upload, judged under `operation`, as the new entry.
    std::unique_ptr<FileInfo> UploadedEntry(HttpClient& create, File_Media& fmFile,
                                            const std::string& operation);

    // Adds the access token `token` and the time limit.
    void Authorize(HttpClient& client, const std::string& token);

    BaiduOauth& credential;
    std::string strWorkFolder;
    AutoFD workDirFD;
    std::recursive_mutex mutexUserInfo;
    int64_t i64UserInfoTime = 0;
    std::string strUserName;
    std::string strUK;
    int64_t i64TotalSpace = 0;
    int64_t i64UsedSpace = 0;
    int64_t i64FreeSpace = 0;
};
