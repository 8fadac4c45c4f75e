#include "yandex_other_client.h"

#include <stdexcept>

#include "net/http_client.h"
#include "yandex_sign_in.h"

namespace {

constexpr int kPageLimit = 1000;
// Polls of a move's operation before the client gives up on it.
constexpr int kOperationPolls = 1000;

}  // namespace

const std::string& YandexOtherClient::Token() {
    if (strToken.empty()) strToken = YandexFakeAccessToken(fake);
    return strToken;
}

std::string YandexOtherClient::Move(const std::string& path, const std::string& folder,
                                    const std::string& newName) {
    const std::string target = (folder == "/" ? "" : folder) + "/" + newName;
    HttpClient client(fake.Url("/v1/disk/resources/move"));
    client.AddHeader("Authorization", "OAuth " + Token());
    client.AddQueryString("from", path);
    client.AddQueryString("path", target);
    client.AddQueryString("overwrite", "false");
    client.SetHttpMethod("POST");
    client.Perform();
    const int status = client.GetHttpCode();
    if (status == 201) return target;
    if (status != 202) {
        throw std::runtime_error("move " + path + ": " + std::to_string(status) + " " +
                                 client.GetStringResponse());
    }
    WaitOperation(client.GetStringResponse(), "move " + path);
    return target;
}

void YandexOtherClient::Delete(const std::string& path) {
    HttpClient client(fake.Url("/v1/disk/resources"));
    client.AddHeader("Authorization", "OAuth " + Token());
    client.AddQueryString("path", path);
    client.SetHttpMethod("DELETE");
    client.Perform();
    const int status = client.GetHttpCode();
    if (status == 204) return;
    if (status != 202) {
        throw std::runtime_error("delete " + path + ": " + std::to_string(status) + " " +
                                 client.GetStringResponse());
    }
    WaitOperation(client.GetStringResponse(), "delete " + path);
}

void YandexOtherClient::WaitOperation(const std::string& body, const std::string& what) {
    const std::string operation = Json::ParseString(body)["href"].ToString();
    for (int poll = 0; poll < kOperationPolls; ++poll) {
        HttpClient ask(operation);
        ask.AddHeader("Authorization", "OAuth " + Token());
        ask.Perform();
        const std::string state = Json::ParseString(ask.GetStringResponse())["status"].ToString();
        if (state == "success") return;
        if (state != "in-progress") throw std::runtime_error(what + ": " + state);
    }
    throw std::runtime_error(what + ": the operation never ended");
}

std::vector<Json> YandexOtherClient::ListFolder(const std::string& folder) {
    std::vector<Json> entries;
    for (int offset = 0;;) {
        HttpClient client(fake.Url("/v1/disk/resources"));
        client.AddHeader("Authorization", "OAuth " + Token());
        client.AddQueryString("path", folder);
        client.AddQueryString("limit", std::to_string(kPageLimit));
        client.AddQueryString("offset", std::to_string(offset));
        client.Perform();
        if (client.GetHttpCode() == 404) throw Missing(folder + " is not there");
        if (client.GetHttpCode() != 200) {
            throw std::runtime_error("list " + folder + ": " + client.GetStringResponse());
        }
        const Json embedded = Json::ParseString(client.GetStringResponse())["_embedded"];
        const Json items = embedded["items"];
        for (int i = 0; i < items.GetArraySize(); ++i) entries.push_back(items.GetArrayIndex(i));
        offset += items.GetArraySize();
        if (items.GetArraySize() == 0 || offset >= embedded["total"].ToInt()) return entries;
    }
}
