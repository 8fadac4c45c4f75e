#pragma once
// The device-to-device service: another device of the maker's line as a remote side, reached
// through two CGI programs of its web server. Every act names its operation in "act" and is
// answered with one JSON object that carries "success". Entries are named by the uids the
// other device gives them, the top folder by "1"; content is compared by MD5 and names
// without regard to case. Building a driver reads the account figures, so a device that does
// not answer for the account gives no driver.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/autofd.h"
#include "base/json.h"
#include "net/http_client.h"
#include "storage/file_system.h"

class File_Media;
class LumoraAuth;

// The other device refused or lost the shared volume (its codes 5009, 5015 and 5020), which
// a sync task reports as an error state of its own.
class LumoraException : public std::runtime_error {
  public:
    LumoraException(int code, const std::string& message)
        : std::runtime_error(message), iErrorCode(code) {}
    LumoraException(int code, const char* message)
        : std::runtime_error(message), iErrorCode(code) {}
    int GetErrorCode() const { return iErrorCode; }

  private:
    int iErrorCode;
};

class Lumora : public FileSystem {
  public:
    static constexpr const char* kServicePath = "/portal/apis/backupRestore/lumora.cgi";
    static constexpr const char* kUploadPath = "/portal/apis/backupRestore/lumora_upload.cgi";
    static constexpr long kRequestTimeLimit = 60;
    static constexpr long kChangeListTimeLimit = 120;
    static constexpr const char* kRootID = "1";
    static constexpr const char* kRootName = "Lumora";
    // The account figures serve this many seconds after a refresh.
    static constexpr int64_t kUserInfoLifetime = 60;
    static constexpr int64_t i64ChunkSize = 67108864;

    // Reads the account figures at once and raises what that read raises. `auth` must
    // outlive the driver; `tempPath` is the working folder of downloads, whose files go into
    // the folder open at `workDirFD` (the driver keeps a descriptor of its own) when given.
    Lumora(LumoraAuth& auth, std::string tempPath, int workDirFD = -1);
    Lumora(const Lumora&) = delete;
    Lumora& operator=(const Lumora&) = delete;
    ~Lumora() override = default;

    int64_t GetTotalSpace() override;
    int64_t GetFreeSpace() override;
    int64_t GetUsedSpace() override;
    // The other device's host name, "/", the account on it.
    std::string GetUserName() override { return strUserName; }
    bool SupportHash(std::string) override { return true; }
    std::string DefaultHashType() override { return "MD5"; }
    bool SupportChange() override { return true; }
    bool CaseSensitive() override { return false; }

    // An existing name raises std::system_error 17; a refusal of the device the exception
    // its code maps to.
    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override;
    // The top folder ("1") always bears the service's name. An id the device does not know
    // gets the device's refusal, never a deleted entry: the engine deletes nothing on it.
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override;
    std::unique_ptr<FileInfo> GetRootInfo() override;
    std::unique_ptr<FileInfo> GetFile(File_Media& media, std::string id) override;
    std::unique_ptr<FileInfo> PutFile(File_Media& media, std::string name,
                                      std::string parentID) override;
    std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id,
                                         std::string seenVersion = "") override;
    // An empty new parent renames in place.
    std::unique_ptr<FileInfo> MoveFile(std::string id, std::string newName,
                                       std::string newParentID) override;
    std::unique_ptr<FileList> ListFolder(std::string id) override;
    // A cursor that is not a decimal number raises std::invalid_argument (std::out_of_range
    // when too large) before any request.
    std::unique_ptr<FileList> ListFolder(std::string id, std::string cursor) override;
    // The feed from the device's current change-log version.
    std::unique_ptr<ChangeList> ListChange() override;
    std::unique_ptr<ChangeList> ListChange(std::string cursor) override;
    // A permanent delete of the entry's current version. For both, a non-empty
    // `seenVersion` that the entry no longer has refuses at once, and a write by another
    // client after this call's own read is refused by the device (5011); both raise
    // kChangedSinceRead.
    std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") override;

    // Re-reads the account figures when the last successful read is more than 60 s old.
    void UpdateUserinfo();
    // One upload session: the file in chunks of i64ChunkSize, then the finish with `commit`.
    std::unique_ptr<FileInfo> Upload(File_Media& media, Json commit);
    // The working folder joined with "<pid>_<key>".
    std::string GetTempPath(std::string key);
    // The "error"."message" of a download's error reply, else `strDefaultMsg`. Never raises.
    static std::string GetErrorMsgFromResponse(std::string strResponse, std::string strDefaultMsg);

    // The other device's base URL; any failure to work it out is a transport failure
    // (HttpException code 0) with the cause's text.
    std::string GetApiURL();
    // A client of the service endpoint (60 s) or the upload endpoint (no overall limit), with
    // the identity parameters and the connection's certificate check.
    HttpClient GetCGIClient();
    HttpClient GetUploadClient();
    // Performs; a transport failure has the manager check the device's address again before
    // it reaches the caller.
    void HttpPerformCatch(HttpClient& client);
    // Returns on "success" true; otherwise raises what the service's code means here.
    static void ParseResponseError(Json reply);

    // The acts. Each returns the performed client; none looks at the reply.
    HttpClient list_change(long next_page);
    HttpClient list_log(int page, int limit);
    HttpClient list_folder(std::string uid, int start);
    HttpClient get_user_info();
    HttpClient get_file_metadata(std::string uid);
    HttpClient delete_file(std::string uid, int version);
    HttpClient create_folder(std::string parent, std::string name);
    HttpClient update_matadata(Json request_values, std::string conflict_act);
    HttpClient create_upload_session();
    HttpClient append_upload_session(std::string session_id, long offset, bool closed,
                                     File_Media& media);
    HttpClient finish_upload_session(Json request_values);

  private:
    // Raises kChangedSinceRead when a non-empty `seenVersion` is not `entry`'s version.
    static void CheckUnchanged(FileInfo& entry, const std::string& seenVersion,
                               const std::string& operation);
    HttpClient MakeClient(const char* path, bool timed);
    // Performs without the re-check, noting the server's key either way.
    void Perform(HttpClient& client);
    // A key recorded on a direct target goes to the token file at once, so the next start
    // does not trust anew.
    void KeepPeerKey(const HttpClient& client);

    // Raises the service's error when the reply says "success" false; a reply that says
    // nothing of success is read as it stands.
    static void CheckFailure(Json reply);
    // The reply of an act that answers with an entry, its failure raised.
    static Json EntryReply(HttpClient& client);

    LumoraAuth& auth;
    std::string strTempPath;
    AutoFD workDirFD;
    std::recursive_mutex mutexUserInfo;
    int64_t tUserInfoTime = 0;
    std::string strUserName;
    int64_t i64TotalSpace = 0;
    int64_t i64UsedSpace = 0;
    int64_t i64FreeSpace = 0;
};
