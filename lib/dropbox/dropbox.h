#pragma once
// The storage side of a Dropbox account over the Dropbox API v2. Entries are named by their
// lower-case paths, the root by "/". Building a driver reads the account, so a connection
// whose token or team root the service refuses gets no driver.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/autofd.h"
#include "base/json.h"
#include "dropbox/dropbox_oauth.h"
#include "net/http_client.h"
#include "storage/file_system.h"

class Dropbox : public FileSystem {
  public:
    // The team root named by the connection is no longer one the account can reach; the
    // remote indexer is not run again until the task is restarted.
    class InvalidRoot : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    static constexpr int64_t i64ChunkSize = 67108864;
    static constexpr int64_t I64_Dropbox_Max_File_Size = 53687091200;
    static constexpr int64_t kUserInfoLifetime = 60;
    static constexpr long kRequestTimeLimit = 60;
    // The most entries the service is asked for in one page.
    static constexpr int kPageLimit = 2000;

    // Reads the account at once and raises what that read raises. `credential` must outlive
    // the driver. `workFolder` takes the temporary files of downloads: the folder open at
    // `workDirFD` (the driver keeps a descriptor of its own) when given, else the folder at
    // `workFolder`, opened for each download; `workFolder` then only names the files.
    Dropbox(DropboxOauth& credential, std::string workFolder, int workDirFD = -1);
    ~Dropbox() override = default;

    int64_t GetTotalSpace() override;
    int64_t GetFreeSpace() override;
    int64_t GetUsedSpace() override;
    // The account's e-mail address, as last read.
    std::string GetUserName() override;
    // "name", "email", "quota", "normal", "available" as last read.
    Json GetUserInfo();

    bool SupportHash(std::string type) override { return type == "DROPBOX"; }
    std::string DefaultHashType() override { return "DROPBOX"; }
    bool SupportChange() override { return true; }
    bool CaseSensitive() override { return false; }
    int64_t GetMaxSyncSize() const { return I64_Dropbox_Max_File_Size; }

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

    // Sends one request with the account's token: `request` fills a fresh client (address,
    // headers, body) and performs it; the token header is set before it runs. Throttling
    // replies (and a 409 "too_many_write_operations", the service's own way of asking for a
    // write again later) are waited out and the request sent again. A reply that refuses the
    // token renews it once and sends the request once more; a second such reply, or one that
    // cannot be renewed, raises AuthFailed. Any other reply is returned for the caller to
    // judge.
    HttpClient PerformWithToken(const std::function<void(HttpClient&)>& request);
    // One RPC request to `endpoint` under the base address; a null body sends none.
    HttpClient api_request(std::string endpoint, Json body);
    HttpClient get_metadata(std::string path);
    HttpClient list_folder(std::string path, bool recursive);
    HttpClient list_folder_get_latest_cursor(std::string path);
    HttpClient list_folder_continue(std::string cursor);

    // One request to a content endpoint: `route` under the content base address, with the
    // argument in "Dropbox-API-Arg" (escaped so that the header holds ASCII only); `prepare`
    // adds the rest and performs it. Sent again once after an expired token, as
    // PerformWithToken does.
    HttpClient content_request(const std::string& route, const Json& arg,
                               const std::function<void(HttpClient&)>& prepare);

    // Where a download of the entry named by `key` is written: the work folder, then the
    // process, the thread, the time and the key.
    std::string GetTempPath(std::string key);

    // Sends the medium's whole file to `path`: one request up to i64ChunkSize, an upload
    // session in pieces of that size beyond it. `mode` is the service's write mode: "add"
    // never replaces a file (a taken name raises std::system_error 17), "overwrite" always
    // does, and {".tag": "update", "update": <rev>} only the file of that rev (any other
    // raises kChangedSinceRead).
    std::unique_ptr<FileInfo> Upload(File_Media& media, std::string path, const Json& mode,
                                     bool autorename);
    // The upload requests, sent from the medium's mark for its length limit; the caller
    // judges the reply.
    HttpClient upload(std::string path, const Json& mode, bool autorename, File_Media& media);
    HttpClient upload_session_start(File_Media& media);
    HttpClient upload_session_append_v2(std::string sessionID, long offset, File_Media& media);
    HttpClient upload_session_finish(std::string sessionID, long offset, std::string path,
                                     const Json& mode, bool autorename, File_Media& media);

    // Re-reads the account when the last successful read is more than 60 seconds old.
    void UpdateUserinfo();

    // The service's error summary, the reply itself when it is not JSON, or `defaultMsg`.
    // A summary that reports throttling lowers the connection's write allowance.
    std::string GetErrorMsgFromResponse(std::string body, std::string defaultMsg);
    // The tags of the "error" union of a reply, read from each union's ".tag" into its member
    // of that name (or into "reason", where a struct holds the union) and joined by "/":
    // "to/conflict/file". Empty for a reply that is not JSON or names no error. The summary
    // is text for people, whose wording may change; these tags are the service's typed
    // answer, and the only one read. Never raises.
    static std::string ErrorTags(const std::string& body);
    // Whether the ErrorTags of `body` begin with the whole tags of `tags` ("path/conflict").
    static bool HasErrorTag(const std::string& body, const std::string& tags);
    // Whether one of `tags` is "too_many_write_operations": the service asks for the write
    // to be sent again later, whichever member of its error it names it in.
    static bool IsWriteThrottling(const std::string& tags);
    // For tags whose WriteError lies under `member` ("to", "path", "path_write"): raises
    // std::system_error kNameRefused for a name the service does not take
    // ("disallowed_name", "malformed_path") and kNoSpace for "insufficient_space"; returns for
    // any other.
    static void ThrowRefusedWrite(const std::string& tags, const std::string& member);
    // The seconds that a throttling reply's "error" asks to wait ("retry_after"), none when
    // it names none. Never raises.
    static std::optional<int> RetryAfterOf(const std::string& body);

    DropboxOauth& Oauth() { return credential; }

    // The RPC base address, ending in "/2/".
    const std::string str_base_url;
    // The content base address, ending in "/2/".
    const std::string str_content_url;

  private:
    // The session of a file above one piece: the start, the appends, then the finish, whose
    // reply is returned whatever it says.
    HttpClient UploadSession(File_Media& media, const std::string& path, const Json& mode,
                             bool autorename);
    // One piece from the medium's mark for its length limit to a content endpoint; `bWrite`
    // takes a call of the write limiter right before it is sent.
    HttpClient SendPiece(const std::string& route, const Json& arg, File_Media& media, bool bWrite);
    // A rename of `id` to `newName` in `folder` that changes letter case only, which the
    // service does not make in one move: the entry goes to a free temporary name first.
    std::unique_ptr<FileInfo> MoveThroughTemporaryName(const std::string& id,
                                                       const std::string& newName,
                                                       const std::string& folder);

    DropboxOauth& credential;
    std::string strWorkFolder;
    AutoFD workDirFD;
    std::recursive_mutex mutexUserInfo;
    int64_t i64UserInfoTime = 0;
    std::string strUserName;
    std::string strDisplayName;
    int64_t i64TotalSpace = 0;
    int64_t i64UsedSpace = 0;
    int64_t i64FreeSpace = 0;
};
