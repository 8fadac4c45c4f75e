// The three requests that the driver's other operations share: metadata with download link,
// one page of a folder listing, one page of a search. Each waits for its API's limiter.

#include "baidu/baidu_drive.h"
#include "base/throw.h"

namespace {

constexpr int kFolderMissing = -9;
constexpr int kFolderMissingToo = 31066;

}  // namespace

HttpClient BaiduDrive::files_get(std::string fsid) {
    if (!IsFsId(fsid)) THROW_RUNTIME_ERROR("files_get: not a file id: " + fsid);
    credential.GetAPIQueries("files_get");
    HttpClient client(strApiBase + "/rest/2.0/xpan/multimedia");
    Authorize(client);
    client.AddQueryString("method", "filemetas");
    // Digits alone: the id stands in the JSON array as the number it is.
    client.AddQueryString("fsids", "[" + fsid + "]");
    client.AddQueryString("dlink", "1");
    client.Perform();
    CheckQueriesLimit(client.GetJsonResponse(), "files_get");
    return client;
}

HttpClient BaiduDrive::files_list(std::string path, std::string start) {
    credential.GetAPIQueries("files_list");
    HttpClient client(strApiBase + "/rest/2.0/xpan/multimedia");
    Authorize(client);
    client.AddQueryString("method", "listall");
    client.AddQueryString("path", path);
    client.AddQueryString("limit", kPageLimit);
    if (!start.empty()) client.AddQueryString("start", start);
    client.Perform();
    Json reply;
    reply.Parse(client.GetStringResponse());
    const int error = reply.Get("errno").ToInt();
    if (error == 0) return client;
    if (error == kFolderMissing || error == kFolderMissingToo) {
        THROW_SYSTEM_ERROR_MSG(2, "List folder not exist.");
    }
    CheckQueriesLimit(reply, "files_list");
    THROW_RUNTIME_ERROR("files_list: " + ParseErrorResponse(reply));
}

Json BaiduDrive::files_search(std::string dir, std::string key, int page) {
    credential.GetAPIQueries("files_search");
    HttpClient client(str_base_url);
    Authorize(client);
    client.AddQueryString("method", "search");
    client.AddQueryString("dir", dir);
    client.AddQueryString("key", key);
    client.AddQueryString("page", std::to_string(page));
    client.Perform();
    Json reply;
    reply.Parse(client.GetStringResponse());
    CheckQueriesLimit(reply, "files_search");
    return reply;
}
