#include "baidu_other_client.h"

#include <stdexcept>

#include "baidu_sign_in.h"
#include "net/http_client.h"

const std::string& BaiduOtherClient::Token() {
    if (strToken.empty()) strToken = BaiduFakeAccessToken(fake);
    return strToken;
}

std::string BaiduOtherClient::Move(const std::string& path, const std::string& folder,
                                   const std::string& newName) {
    Json item;
    item.AddObject("path", path).AddObject("dest", folder).AddObject("newname", newName);
    item.AddObject("ondup", "fail");
    Json filelist(Json::Array);
    filelist.ArrayAdd(item);
    HttpClient client(fake.Url("/rest/2.0/xpan/file"));
    client.AddQueryString("method", "filemanager");
    client.AddQueryString("opera", "move");
    client.AddQueryString("access_token", Token());
    client.AddPostFormString("async", "0");
    client.AddPostFormString("filelist", filelist.ToJsonString(false));
    client.Perform();
    if (Json::ParseString(client.GetStringResponse()).Get("errno").ToInt() != 0) {
        throw std::runtime_error("move " + path + ": " + client.GetStringResponse());
    }
    return (folder == "/" ? "" : folder) + "/" + newName;
}

std::vector<Json> BaiduOtherClient::ListAll(const std::string& folder) {
    std::vector<Json> entries;
    for (std::string start = "0";;) {
        HttpClient client(fake.Url("/rest/2.0/xpan/multimedia"));
        client.AddQueryString("method", "listall");
        client.AddQueryString("access_token", Token());
        client.AddQueryString("path", folder);
        client.AddQueryString("recursion", "1");
        client.AddQueryString("start", start);
        client.AddQueryString("limit", "10000");
        client.Perform();
        const Json page = Json::ParseString(client.GetStringResponse());
        if (page.Get("errno").ToInt() != 0) {
            throw std::runtime_error("listall " + folder + ": " + client.GetStringResponse());
        }
        const Json list = page.Get("list");
        for (int i = 0; i < list.GetArraySize(); ++i) entries.push_back(list.GetArrayIndex(i));
        if (page.Get("has_more").ToInt() != 1) return entries;
        start = std::to_string(page.Get("cursor").ToInt64());
    }
}
