#include "net/http_client.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"
#include "net/file_media.h"
#include "platform/platform_config.h"

namespace {

// The transfer library is set up once per process, before any thread makes a request.
// It is never cleaned up: requests may still run while static objects go.
struct Initial {
    Initial() { curl_global_init(CURL_GLOBAL_ALL); }
};
Initial _intial;

std::string JoinEscaped(CURL* handle, const std::map<std::string, std::string>& entries) {
    std::string joined;
    for (const auto& [name, value] : entries) {
        if (!joined.empty()) joined += "&";
        joined += HttpClient::Escape(handle, name) + "=" + HttpClient::Escape(handle, value);
    }
    return joined;
}

// "ca_file" of platform.json; "" when there is none. A machine without platform.json has no
// extra anchors; a broken one is an error, not a silent return to the system's store alone.
std::string ExtraTrustAnchors() {
    try {
        return Platform_Config()->strCaFile;
    } catch (const PlatformConfigError& error) {
        struct stat status;
        if (stat(Platform_Config_Path().c_str(), &status) != 0 && errno == ENOENT) return "";
        LogPrintf("Throw PlatformConfigError %s\n", error.what());
        throw;
    }
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// "sha256//" + base64 of the SHA-256 of the DER SubjectPublicKeyInfo of a PEM certificate;
// "" when it does not parse.
std::string PublicKeyPinOfPem(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return "";
    std::unique_ptr<X509, X509Free> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) return "";
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(X509_get0_pubkey(certificate.get()), &der);
    if (size <= 0) return "";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(size), digest);
    OPENSSL_free(der);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "sha256//" + std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
}

}  // namespace

std::atomic<bool> HttpClient::bAbortAll{false};

HttpException::HttpException(const std::string& message) : std::runtime_error(message) {}
HttpException::HttpException(const char* message) : std::runtime_error(message) {}
HttpException::HttpException(CURLcode code, const std::string& message)
    : std::runtime_error(message), iCode(code) {}
HttpException::HttpException(CURLcode code, const char* message)
    : std::runtime_error(message), iCode(code) {}

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

HttpClient::HttpClient() = default;

HttpClient::HttpClient(std::string url) : strUrl(std::move(url)) {
    upCurl.reset(curl_easy_init());
    if (!upCurl) THROW_LOGGED(HttpException("curl_easy_init failed"), "Throw curl_easy_init\n");
    CURL* handle = upCurl.get();
    pWriteFunction = &HttpClient::WritetoString;
    pWriteData = &strResponse;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, pWriteFunction);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, pWriteData);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HttpClient::HeaderCallBack);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    SetLowSpeedLimit(1, 240);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &HttpClient::Default_Progress_Callback);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
}

HttpClient::HttpClient(HttpClient&& other) noexcept {
    *this = std::move(other);
}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    if (this == &other) return *this;
    const bool bOwnBody = other.pWriteData == &other.strResponse;
    upCurl = std::move(other.upCurl);
    upHeaderList = std::move(other.upHeaderList);
    upMime = std::move(other.upMime);
    pUploadMedia = other.pUploadMedia;
    strResponse = std::move(other.strResponse);
    pWriteData = bOwnBody ? &strResponse : other.pWriteData;
    pWriteFunction = other.pWriteFunction;
    iHttpCode = other.iHttpCode;
    lTimeOut = other.lTimeOut;
    strUrl = std::move(other.strUrl);
    strLoggedUrl = std::move(other.strLoggedUrl);
    strOnlyAnchor = std::move(other.strOnlyAnchor);
    mapQuery = std::move(other.mapQuery);
    mapPostForm = std::move(other.mapPostForm);
    mapResponseHeader = std::move(other.mapResponseHeader);
    mapHeader = std::move(other.mapHeader);
    other.pWriteData = nullptr;
    other.pWriteFunction = nullptr;
    if (upCurl) {
        curl_easy_setopt(upCurl.get(), CURLOPT_HEADERDATA, this);
        if (bOwnBody) curl_easy_setopt(upCurl.get(), CURLOPT_WRITEDATA, &strResponse);
    }
    return *this;
}

HttpClient::HttpClient(HttpClient& other)
    : mapResponseHeader(other.mapResponseHeader),
      strResponse(other.strResponse),
      pWriteData(other.pWriteData),
      pWriteFunction(other.pWriteFunction),
      iHttpCode(other.iHttpCode),
      lTimeOut(other.lTimeOut),
      strUrl(other.strUrl),
      strLoggedUrl(other.strLoggedUrl),
      mapHeader(other.mapHeader) {
    LogPrintf("HttpClient::HttpClient(HttpClient& srcHttp)\n");
}

HttpClient::~HttpClient() {
    mapHeader.clear();
    mapResponseHeader.clear();
    mapPostForm.clear();
    mapQuery.clear();
    upMime.reset();
    upHeaderList.reset();
    upCurl.reset();
}

void HttpClient::SetUrl(std::string url) {
    strUrl = std::move(url);
    if (!upCurl) {
        upCurl.reset(curl_easy_init());
        if (!upCurl) THROW_LOGGED(HttpException("curl_easy_init failed"), "Throw curl_easy_init\n");
    }
}

void HttpClient::AddHeader(std::string name, std::string value) {
    mapHeader[std::move(name)] = std::move(value);
}

void HttpClient::AddQueryString(std::string name, std::string value) {
    mapQuery[std::move(name)] = std::move(value);
}

void HttpClient::AddPostFormString(std::string name, std::string value) {
    mapPostForm[std::move(name)] = std::move(value);
}

void HttpClient::SetHttpMethod(std::string method) {
    curl_easy_setopt(upCurl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
}

void HttpClient::SetPostData(std::string data) {
    curl_easy_setopt(upCurl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(upCurl.get(), CURLOPT_COPYPOSTFIELDS, data.c_str());
}

void HttpClient::SetTimeOut(long seconds) {
    lTimeOut = seconds;
    curl_easy_setopt(upCurl.get(), CURLOPT_TIMEOUT, seconds);
}

void HttpClient::SetLowSpeedLimit(long bytesPerSecond, long seconds) {
    curl_easy_setopt(upCurl.get(), CURLOPT_LOW_SPEED_LIMIT, bytesPerSecond);
    curl_easy_setopt(upCurl.get(), CURLOPT_LOW_SPEED_TIME, seconds);
}

void HttpClient::VerifySSL(bool verify) {
    curl_easy_setopt(upCurl.get(), CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(upCurl.get(), CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
}

void HttpClient::SetPinnedPublicKey(const std::string& pin) {
    curl_easy_setopt(upCurl.get(), CURLOPT_PINNEDPUBLICKEY, pin.c_str());
}

void HttpClient::TrustOnly(const std::string& file) {
    strOnlyAnchor = file;
    curl_easy_setopt(upCurl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(upCurl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
}

std::string HttpClient::SystemCaBundle() {
    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    return version && version->cainfo ? version->cainfo : "";
}

std::string HttpClient::CaFileError(const std::string& file) {
    const std::string system = SystemCaBundle();
    if (file.empty() || file == system) {
        return "the system's CA bundle " + system +
               " is missing or holds no certificate: install the package ca-certificates";
    }
    return "the CA file " + file + " (\"ca_file\" of platform.json) is missing or holds no " +
           "certificate";
}

std::string HttpClient::ApplyTrustAnchors() {
    CURL* handle = upCurl.get();
    if (!strOnlyAnchor.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, strOnlyAnchor.c_str());
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        return strOnlyAnchor;
    }
    const std::string caFile = ExtraTrustAnchors();
    if (caFile.empty()) return SystemCaBundle();
    // The file takes the place of the system's bundle; the system's CA folder stays in use
    // beside it, so the anchors are extra, not instead.
    curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    if (version && version->capath) curl_easy_setopt(handle, CURLOPT_CAPATH, version->capath);
    return caFile;
}

void HttpClient::Digest(std::string user, std::string password) {
    curl_easy_setopt(upCurl.get(), CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(upCurl.get(), CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(upCurl.get(), CURLOPT_PASSWORD, password.c_str());
}

void HttpClient::SetFollowLocation(bool follow) {
    curl_easy_setopt(upCurl.get(), CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
}

void HttpClient::SetProgress(File_Media& media) {
    curl_easy_setopt(upCurl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(upCurl.get(), CURLOPT_XFERINFOFUNCTION, &File_Media::Progress_Callback);
    curl_easy_setopt(upCurl.get(), CURLOPT_XFERINFODATA, &media);
}

void HttpClient::SetUpload(File_Media& media) {
    media.Reset_Pos();
    CURL* handle = upCurl.get();
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(media.Get_Leng()));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &File_Media::Upload_Callback);
    curl_easy_setopt(handle, CURLOPT_READDATA, &media);
    pUploadMedia = &media;
    SetProgress(media);
}

void HttpClient::SetPostUpload(std::string name, File_Media& media) {
    LogPrintf("SetPostUpload\n");
    media.Reset_Pos();
    upMime.reset(curl_mime_init(upCurl.get()));
    curl_mimepart* part = curl_mime_addpart(upMime.get());
    curl_mime_name(part, name.c_str());
    curl_mime_filename(part, "upload_file");
    curl_mime_data_cb(part, static_cast<curl_off_t>(media.Get_Leng()), &File_Media::Upload_Callback,
                      nullptr, nullptr, &media);
    curl_easy_setopt(upCurl.get(), CURLOPT_MIMEPOST, upMime.get());
    pUploadMedia = &media;
    SetProgress(media);
}

void HttpClient::SetMediaDownload(File_Media& media) {
    curl_easy_setopt(upCurl.get(), CURLOPT_WRITEFUNCTION, &File_Media::Download_Callback);
    curl_easy_setopt(upCurl.get(), CURLOPT_WRITEDATA, &media);
    // The body no longer goes to our text: a move must leave the handle's target alone.
    pWriteData = nullptr;
    pWriteFunction = nullptr;
    SetProgress(media);
}

CURLcode HttpClient::SetWriteData(WriteFunction function, void* target) {
    pWriteData = nullptr;
    pWriteFunction = nullptr;
    curl_easy_setopt(upCurl.get(), CURLOPT_WRITEFUNCTION, function);
    return curl_easy_setopt(upCurl.get(), CURLOPT_WRITEDATA, target);
}

void HttpClient::Perform() {
    CURL* handle = upCurl.get();
    if (!handle)
        THROW_LOGGED(HttpException("no request handle"), "Throw HttpClient without handle\n");
    std::string url = strUrl;

    if (!mapHeader.empty()) {
        curl_slist* list = nullptr;
        for (const auto& [name, value] : mapHeader) {
            std::string line = name + ": " + value;
            curl_slist* grown = curl_slist_append(list, line.c_str());
            if (!grown) {
                curl_slist_free_all(list);
                THROW_LOGGED(HttpException(CURLE_OUT_OF_MEMORY, "curl_slist_append failed"),
                             "Throw curl_slist_append\n");
            }
            list = grown;
        }
        upHeaderList.reset(list);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, upHeaderList.get());
    }

    if (!mapQuery.empty()) {
        url += url.find('?') == std::string::npos ? "?" : "&";
        url += JoinEscaped(handle, mapQuery);
    }

    if (!mapPostForm.empty()) {
        std::string body = JoinEscaped(handle, mapPostForm);
        LogPrintf("CURLOPT_COPYPOSTFIELDS %s\n", Redact_Secrets(body).c_str());
        SetPostData(body);
    }

    const std::string caFile = ApplyTrustAnchors();
    // Keeps the server's certificate for GetServerPublicKeyPin, verified or not.
    curl_easy_setopt(handle, CURLOPT_CERTINFO, 1L);

    const std::string loggedUrl = strLoggedUrl.empty() ? Redact_Secrets(url) : strLoggedUrl;
    LogPrintf("strUrl %s\n", loggedUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());

    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    CURLcode code = curl_easy_perform(handle);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);

    if (code != CURLE_OK) {
        LogPrintf("Http failed %s\n", loggedUrl.c_str());
        if (errorText[0] != '\0') LogPrintf("%s\n", Redact_Secrets(errorText).c_str());
        LogPrintf("%d %s\n", static_cast<int>(code), curl_easy_strerror(code));
        // A body cut short by its source is no transport failure: the caller must not send
        // the same bytes again.
        if (pUploadMedia) pUploadMedia->CheckSourceRead();
        if (code == CURLE_SSL_CACERT_BADFILE) {
            const std::string message = CaFileError(caFile);
            LogPrintf("%s\n", message.c_str());
            throw HttpException(code, message);
        }
        throw HttpException(code, curl_easy_strerror(code));
    }

    long responseCode = 0;
    CURLcode infoCode = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &responseCode);
    if (infoCode != CURLE_OK) THROW_RUNTIME_ERROR(curl_easy_strerror(infoCode));
    iHttpCode = static_cast<int>(responseCode);
}

int HttpClient::GetReceivedHttpCode() const {
    long responseCode = 0;
    if (!upCurl ||
        curl_easy_getinfo(upCurl.get(), CURLINFO_RESPONSE_CODE, &responseCode) != CURLE_OK) {
        return 0;
    }
    return static_cast<int>(responseCode);
}

std::string HttpClient::GetServerPublicKeyPin() const {
    curl_certinfo* chain = nullptr;
    if (!upCurl || curl_easy_getinfo(upCurl.get(), CURLINFO_CERTINFO, &chain) != CURLE_OK ||
        !chain || chain->num_of_certs < 1) {
        return "";
    }
    // The first of the chain is the server's own certificate.
    static constexpr char kCert[] = "Cert:";
    for (curl_slist* field = chain->certinfo[0]; field; field = field->next) {
        if (strncmp(field->data, kCert, sizeof kCert - 1) == 0) {
            return PublicKeyPinOfPem(field->data + sizeof kCert - 1);
        }
    }
    return "";
}

Json HttpClient::GetJsonResponse() {
    return Json::ParseString(strResponse);
}

std::string HttpClient::Escape(void* handle, std::string text) {
    char* escaped =
        curl_easy_escape(static_cast<CURL*>(handle), text.data(), static_cast<int>(text.size()));
    if (!escaped) return "";
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

std::string HttpClient::Encode(std::string text) {
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    return Escape(handle.get(), std::move(text));
}

std::string HttpClient::EncodeSegment(const std::string& text) {
    // The encoding keeps dots.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return Encode(text);
}

size_t HttpClient::WritetoString(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return count;
}

size_t HttpClient::HeaderCallBack(char* data, size_t size, size_t count, void* client) {
    std::string line(data, size * count);
    auto end = line.find("\r\n");
    if (end != std::string::npos) line.resize(end);
    auto colon = line.find(':');
    if (colon == std::string::npos) return count;
    std::string name = line.substr(0, colon);
    auto start = line.find_first_not_of(' ', colon + 1);
    std::string value = start == std::string::npos ? "" : line.substr(start);
    auto& headers = static_cast<HttpClient*>(client)->mapResponseHeader;
    // The latest spelling and value win, as they came.
    headers.erase(name);
    headers.emplace(std::move(name), std::move(value));
    return count;
}

int HttpClient::Default_Progress_Callback(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (bAbortAll.load()) {
        LogPrintf("Abort http request\n");
        return 1;
    }
    return 0;
}
