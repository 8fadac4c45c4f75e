#pragma once
// The device-to-device service: another device of the maker's line as a remote side, reached
// through two CGI programs of its web server. Every act names its operation in "act" and is
// answered with one JSON object that carries "success".

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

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

class Lumora {
  public:
    static constexpr const char* kServicePath = "/portal/apis/backupRestore/lumora.cgi";
    static constexpr const char* kUploadPath = "/portal/apis/backupRestore/lumora_upload.cgi";
    static constexpr long kRequestTimeLimit = 60;
    static constexpr long kChangeListTimeLimit = 120;
    static constexpr int64_t i64ChunkSize = 67108864;

    // `auth` must outlive the driver; `tempPath` is the working folder of downloads.
    Lumora(LumoraAuth& auth, std::string tempPath);
    Lumora(const Lumora&) = delete;
    Lumora& operator=(const Lumora&) = delete;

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

    // One upload session: the file in chunks of i64ChunkSize, then the finish with `commit`.
    std::unique_ptr<FileInfo> Upload(File_Media& media, Json commit);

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
    HttpClient MakeClient(const char* path, bool timed);
    // Performs without the re-check, noting the server's key either way.
    void Perform(HttpClient& client);
    // A key recorded on a direct target goes to the token file at once, so the next start
    // does not trust anew.
    void KeepPeerKey(const HttpClient& client);

    LumoraAuth& auth;
    std::string strTempPath;
    std::recursive_mutex mutexUserInfo;
    int64_t tUserInfoTime = 0;
    std::string strUserName;
    int64_t i64TotalSpace = 0;
    int64_t i64UsedSpace = 0;
    int64_t i64FreeSpace = 0;
};
