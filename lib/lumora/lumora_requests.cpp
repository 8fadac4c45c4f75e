#include <exception>
#include <system_error>

#include "base/log.h"
#include "base/throw.h"
#include "lumora/lumora.h"
#include "lumora/lumora_auth.h"
#include "net/file_media.h"
#include "net/oauth.h"
#include "net/peer_key.h"

std::string Lumora::GetApiURL() {
    try {
        return auth.Get_URL();
    } catch (const PeerKeyChanged&) {
        throw;
    } catch (const std::exception& e) {
        LogPrintf("GetApiURL() failed\n");
        throw HttpException(static_cast<CURLcode>(0), e.what());
    }
}

HttpClient Lumora::MakeClient(const char* path, bool timed) {
    HttpClient client(GetApiURL() + path);
    if (timed) client.SetTimeOut(kRequestTimeLimit);
    client.AddQueryString("client_id", auth.Get_AccessToken());
    client.AddQueryString("user", auth.GetAccount());
    // After the base URL: resolving a Navix id sets the flag this request must follow.
    auth.SecureRequest(client);
    return client;
}

HttpClient Lumora::GetCGIClient() {
    return MakeClient(kServicePath, true);
}

HttpClient Lumora::GetUploadClient() {
    return MakeClient(kUploadPath, false);
}

void Lumora::KeepPeerKey(const HttpClient& client) {
    if (!auth.NotePeerKey(client)) return;
    try {
        auth.save_auth_file();
    } catch (const std::exception& e) {
        // The key is held for this process still; the next start trusts anew.
        LogPrintf("Saving the pinned key failed %s\n", e.what());
    }
}

namespace {

// A pinned key the server did not show is the device's key changed, not a network fault.
void PerformPinned(HttpClient& client) {
    try {
        client.Perform();
    } catch (const HttpException& e) {
        if (e.GetCode() == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
            THROW_LOGGED(PeerKeyChanged(), "Throw PeerKeyChanged %s\n", e.what());
        }
        throw;
    }
}

}  // namespace

void Lumora::Perform(HttpClient& client) {
    PerformPinned(client);
    KeepPeerKey(client);
}

void Lumora::HttpPerformCatch(HttpClient& client) {
    try {
        PerformPinned(client);
    } catch (const PeerKeyChanged&) {
        // Searching again cannot settle it: only the user can accept the new key.
        throw;
    } catch (const HttpException&) {
        auth.Check_URL();
        throw;
    }
    KeepPeerKey(client);
}

void Lumora::ParseResponseError(Json reply) {
    if (reply.Get("success").ToBoolean()) return;
    const int code = reply.Get("error_code").ToInt();
    const std::string message = reply.Has("error_msg") ? reply.Get("error_msg").ToString() : "";
    if (code == 5009 || code == 5020 || code == 5015)
        THROW_LOGGED(LumoraException(code, message), "Throw LumoraException %s\n", message.c_str());
    if (code == 5000) {
        const std::string text = "Session Timeout. " + message;
        THROW_LOGGED(AuthFailed(text), "Throw AuthFailed %s\n", text.c_str());
    }
    // The change cursor is no longer valid.
    if (code == 5007) THROW_SYSTEM_ERROR_MSG(33, message);
    if (code == 5008 || message == "add file fail! (-17)") THROW_SYSTEM_ERROR_MSG(17, message);
    // The version the request named is no longer the entry's: another client wrote it.
    if (code == 5011) THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, message);
    THROW_RUNTIME_ERROR(message + " code " + std::to_string(code));
}

HttpClient Lumora::list_change(long next_page) {
    HttpClient client = GetCGIClient();
    client.SetTimeOut(kChangeListTimeLimit);
    client.AddQueryString("act", "list_change");
    client.AddQueryString("next_page", std::to_string(next_page));
    client.AddQueryString("limit", "3000");
    HttpPerformCatch(client);
    return client;
}

HttpClient Lumora::list_log(int page, int limit) {
    HttpClient client = GetCGIClient();
    client.AddQueryString("act", "list_log");
    client.AddQueryString("page", std::to_string(page));
    client.AddQueryString("limit", std::to_string(limit));
    HttpPerformCatch(client);
    return client;
}

HttpClient Lumora::list_folder(std::string uid, int start) {
    HttpClient client = GetCGIClient();
    client.AddQueryString("act", "list_folder");
    client.AddQueryString("uid", uid);
    client.AddQueryString("start", std::to_string(start));
    client.AddQueryString("limit", "1000");
    client.AddQueryString("recursive", "false");
    HttpPerformCatch(client);
    return client;
}

HttpClient Lumora::get_user_info() {
    HttpClient client = GetCGIClient();
    client.AddQueryString("act", "get_user_info");
    HttpPerformCatch(client);
    return client;
}

HttpClient Lumora::get_file_metadata(std::string uid) {
    HttpClient client = GetCGIClient();
    client.AddQueryString("act", "get_file_metadata");
    client.AddQueryString("uid", uid);
    HttpPerformCatch(client);
    return client;
}

HttpClient Lumora::delete_file(std::string uid, int version) {
    HttpClient client = GetCGIClient();
    client.AddQueryString("act", "delete");
    client.AddQueryString("uid", uid);
    client.AddQueryString("real_delete", "true");
    client.AddQueryString("version", std::to_string(version));
    Perform(client);
    return client;
}

HttpClient Lumora::create_folder(std::string parent, std::string name) {
    HttpClient client = GetCGIClient();
    client.AddQueryString("act", "create_folder");
    client.AddQueryString("parent", parent);
    client.AddQueryString("name", name);
    Perform(client);
    return client;
}

HttpClient Lumora::update_matadata(Json request_values, std::string conflict_act) {
    HttpClient client = GetCGIClient();
    client.AddQueryString("act", "update_matadata");
    client.AddQueryString("request_values", request_values.ToJsonString(false));
    if (!conflict_act.empty()) client.AddQueryString("conflict_act", conflict_act);
    Perform(client);
    return client;
}

HttpClient Lumora::create_upload_session() {
    HttpClient client = GetUploadClient();
    client.AddQueryString("act", "create_upload_session");
    HttpPerformCatch(client);
    return client;
}

HttpClient Lumora::append_upload_session(std::string session_id, long offset, bool closed,
                                         File_Media& media) {
    HttpClient client = GetUploadClient();
    client.AddQueryString("act", "append_upload_session");
    client.AddQueryString("session_id", session_id);
    client.AddQueryString("offset", std::to_string(offset));
    client.AddQueryString("closed", closed ? "1" : "0");
    client.SetHttpMethod("PUT");
    client.SetUpload(media);
    client.AddHeader("Content-Length", std::to_string(media.Get_Leng()));
    client.AddHeader("Content-Type", "application/octet-stream");
    // Empty: the body follows the request head at once, with no wait for "100 Continue".
    client.AddHeader("Expect", "");
    Perform(client);
    return client;
}

HttpClient Lumora::finish_upload_session(Json request_values) {
    HttpClient client = GetUploadClient();
    client.SetTimeOut(kRequestTimeLimit);
    client.AddQueryString("act", "finish_upload_session");
    client.AddQueryString("request_values", request_values.ToJsonString(false));
    Perform(client);
    return client;
}
