#pragma once
// One HTTP request over a libcurl easy handle. A transport failure raises HttpException;
// an HTTP error status is a result that the caller reads with GetHttpCode.

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/json.h"

class File_Media;

class HttpException : public std::runtime_error {
  public:
    explicit HttpException(const std::string& message);
    explicit HttpException(const char* message);
    HttpException(CURLcode code, const std::string& message);
    HttpException(CURLcode code, const char* message);
    ~HttpException() override = default;

    CURLcode GetCode() const { return iCode; }

  private:
    CURLcode iCode = CURLE_OK;
};

// Orders header names without regard to case: servers (and HTTP/2 always) may send
// "location" where a caller asks for "Location".
struct HeaderNameLess {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const;
};

class HttpClient {
  public:
    using WriteFunction = size_t (*)(char*, size_t, size_t, void*);

    HttpClient();
    explicit HttpClient(std::string url);
    HttpClient(HttpClient&& other) noexcept;
    HttpClient& operator=(HttpClient&& other) noexcept;
    // Not used by the system: copies the results, without a handle.
    HttpClient(HttpClient& other);
    ~HttpClient();

    void SetUrl(std::string url);
    std::string GetUrl() const { return strUrl; }
    // What the log names this request by in place of its address: for addresses that
    // authorise whoever holds them (a download or upload-session address).
    void SetLoggedUrl(std::string text) { strLoggedUrl = std::move(text); }
    void AddHeader(std::string name, std::string value);
    void AddQueryString(std::string name, std::string value);
    void AddPostFormString(std::string name, std::string value);
    void SetHttpMethod(std::string method);
    void SetPostData(std::string data);
    void SetTimeOut(long seconds);
    // The limit on the whole transfer last set; 0: none, only the low-speed abort.
    long GetTimeOut() const { return lTimeOut; }
    void SetLowSpeedLimit(long bytesPerSecond, long seconds);
    void VerifySSL(bool verify);
    // Accepts the server only when its public key hashes to `pin`, in libcurl's form
    // "sha256//<base64>"; checked whether or not its certificate is verified (a mismatch
    // fails the transfer with CURLE_SSL_PINNEDPUBKEYNOTMATCH).
    void SetPinnedPublicKey(const std::string& pin);
    // Verifies the server against the certificate in the PEM file `file` alone, in place of
    // every other trust anchor: for a server whose own certificate is known beforehand (this
    // device's web server). The certificate stands for the server itself, so the name the
    // server is reached by is not checked against it.
    void TrustOnly(const std::string& file);
    void Digest(std::string user, std::string password);
    void SetFollowLocation(bool follow);
    void SetUpload(File_Media& media);
    void SetPostUpload(std::string name, File_Media& media);
    void SetMediaDownload(File_Media& media);
    CURLcode SetWriteData(WriteFunction function, void* target);

    void Perform();
    int GetHttpCode() const { return iHttpCode; }
    // The status of the reply being received, for a body callback that must know it before
    // the first byte; 0 before a status line has come.
    int GetReceivedHttpCode() const;
    std::string& GetStringResponse() { return strResponse; }
    Json GetJsonResponse();
    // After a perform over TLS: the SHA-256 of the public key (DER SubjectPublicKeyInfo) of
    // the certificate the server presented, as "sha256//<base64>", the form that
    // SetPinnedPublicKey takes. Also known when the certificate was not verified; "" when
    // the transfer saw none.
    std::string GetServerPublicKeyPin() const;

    static std::string Escape(void* handle, std::string text);
    static std::string Encode(std::string text);
    // Text as one path segment of an address: encoded, and never "." or "..", which would
    // take the address to another level once the URL is resolved.
    static std::string EncodeSegment(const std::string& text);
    static void SetAbortConnections(bool abort) { bAbortAll = abort; }
    // The system's CA bundle that libcurl reads when no "ca_file" replaces it.
    static std::string SystemCaBundle();
    // The error of a transfer that could not load its CA file `file`: it names the file and,
    // for the system's bundle, the package that installs it (a minimal system lacks it).
    static std::string CaFileError(const std::string& file);

    static size_t WritetoString(char* data, size_t size, size_t count, void* target);
    static size_t HeaderCallBack(char* data, size_t size, size_t count, void* client);
    static int Default_Progress_Callback(void* target, curl_off_t, curl_off_t, curl_off_t,
                                         curl_off_t);

    // Response headers, names as received; looked up without regard to case.
    std::map<std::string, std::string, HeaderNameLess> mapResponseHeader;

    static std::atomic<bool> bAbortAll;

  private:
    struct CurlCleanup {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    struct SlistFree {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    struct MimeFree {
        void operator()(curl_mime* mime) const { curl_mime_free(mime); }
    };

    void InitHandle();
    // Extra trust anchors of platform.json ("ca_file") for this transfer; returns the CA file
    // the transfer reads (that one, else the system's bundle).
    std::string ApplyTrustAnchors();
    // Points the handle's header callback (and the body target, when it is our own
    // string) at this object after a move.
    void Rebind(const HttpClient& from);
    void SetProgress(File_Media& media);

    std::unique_ptr<CURL, CurlCleanup> upCurl;
    std::unique_ptr<curl_slist, SlistFree> upHeaderList;
    std::unique_ptr<curl_mime, MimeFree> upMime;
    // The source of an upload, asked after a failed request why its body ended.
    File_Media* pUploadMedia = nullptr;
    std::string strResponse;
    void* pWriteData = nullptr;
    WriteFunction pWriteFunction = nullptr;
    int iHttpCode = 0;
    long lTimeOut = 0;
    std::string strUrl;
    std::string strLoggedUrl;
    std::string strOnlyAnchor;
    std::map<std::string, std::string> mapQuery;
    std::map<std::string, std::string> mapPostForm;
    std::map<std::string, std::string> mapHeader;
};
