// How every request of the driver is sent (its API's limiter, throttling waited out, a
// refused token renewed once), and the three requests that the driver's other operations
// share: metadata with download link, one page of a folder listing, one page of a search.

#include "baidu/baidu_drive.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"
#include "net/throttle.h"
#include "net/token_renewal.h"

namespace {

constexpr int kFolderMissing = -9;
constexpr int kFolderMissingToo = 31066;

}  // namespace

HttpClient BaiduDrive::Send(const std::string& api,
                            const std::function<HttpClient(const std::string& token)>& make) {
    // Every throttling reply also lowers the allowance of the API that met it.
    Throttle throttle(
        [this, &api] {
            if (!api.empty()) credential.TriggerAPIQueriesLimit(api);
        },
        pRunningFlag);
    HttpClient reply = SendWithRenewal(
        credential,
        [&](const std::string& token) {
            for (;;) {
                if (!api.empty()) credential.GetAPIQueries(api);
                HttpClient client = make(token);
                int status = client.GetHttpCode();
                // The rule knows throttling by its status; the service says it in the body,
                // mostly with 200.
                if (IsThrottlingReply(client)) {
                    LogPrintf("HTTP %d with a throttling code\n", status);
                    status = 429;
                }
                if (!throttle.WaitOut(status, client.mapResponseHeader)) return client;
            }
        },
        [](HttpClient& client) { return IsRefusedTokenReply(client); });
    if (IsRefusedTokenReply(reply)) {
        const std::string body = Redact_Secrets(reply.GetStringResponse());
        Json parsed = Json::ParseString(reply.GetStringResponse());
        const std::string message =
            parsed.Has("errmsg") && parsed["errmsg"].GetType() == Json::String
                ? parsed["errmsg"].ToString()
            : parsed.Has("error_msg") && parsed["error_msg"].GetType() == Json::String
                ? parsed["error_msg"].ToString()
                : body;
        THROW_LOGGED(AuthFailed(Redact_Secrets(message)), "Throw AuthFailed %s\n", body.c_str());
    }
    return reply;
}

Json BaiduDrive::JsonOf(HttpClient& client, const std::string& operation) {
    try {
        Json reply = Json::ParseString(client.GetStringResponse());
        if (reply && reply.GetType() == Json::Object) return reply;
    } catch (const std::runtime_error&) {
    }
    // A proxy's page or an empty body: its status is all there is to tell.
    THROW_RUNTIME_ERROR(operation + ": HTTP " + std::to_string(client.GetHttpCode()));
}

HttpClient BaiduDrive::files_get(std::string fsid) {
    if (!IsFsId(fsid)) THROW_RUNTIME_ERROR("files_get: not a file id: " + fsid);
    HttpClient client = Send("files_get", [&](const std::string& token) {
        HttpClient request(strApiBase + "/rest/2.0/xpan/multimedia");
        Authorize(request, token);
        request.AddQueryString("method", "filemetas");
        // Digits alone: the id stands in the JSON array as the number it is.
        request.AddQueryString("fsids", "[" + fsid + "]");
        request.AddQueryString("dlink", "1");
        request.Perform();
        return request;
    });
    CheckQueriesLimit(JsonOf(client, "files_get"), "files_get");
    return client;
}

HttpClient BaiduDrive::files_list(std::string path, std::string start) {
    HttpClient client = Send("files_list", [&](const std::string& token) {
        HttpClient request(strApiBase + "/rest/2.0/xpan/multimedia");
        Authorize(request, token);
        request.AddQueryString("method", "listall");
        request.AddQueryString("path", path);
        request.AddQueryString("limit", kPageLimit);
        if (!start.empty()) request.AddQueryString("start", start);
        request.Perform();
        return request;
    });
    Json reply = JsonOf(client, "files_list");
    const int error = reply.Get("errno").ToInt();
    if (error == 0) return client;
    if (error == kFolderMissing || error == kFolderMissingToo) {
        THROW_SYSTEM_ERROR_MSG(2, "List folder not exist.");
    }
    CheckQueriesLimit(reply, "files_list");
    THROW_RUNTIME_ERROR("files_list: " + ParseErrorResponse(reply));
}

Json BaiduDrive::files_search(std::string dir, std::string key, int page) {
    HttpClient client = Send("files_search", [&](const std::string& token) {
        HttpClient request(str_base_url);
        Authorize(request, token);
        request.AddQueryString("method", "search");
        request.AddQueryString("dir", dir);
        request.AddQueryString("key", key);
        request.AddQueryString("page", std::to_string(page));
        request.Perform();
        return request;
    });
    Json reply = JsonOf(client, "files_search");
    CheckQueriesLimit(reply, "files_search");
    return reply;
}
