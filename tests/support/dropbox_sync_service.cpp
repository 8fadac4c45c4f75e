#include "dropbox_sync_service.h"

#include <stdexcept>

#include "base/json.h"
#include "base/paths.h"
#include "dropbox/dropbox_api_arg.h"
#include "dropbox_sign_in.h"
#include "net/http_client.h"
#include "sync_world.h"

namespace {

std::string ChildPath(const std::string& parentId, const std::string& name) {
    return (parentId.empty() || parentId == "/" ? "" : parentId) + "/" + name;
}

class DropboxSyncService : public SyncService {
  public:
    DropboxSyncService() : upFake(StartDropboxFake()) {}

    const char* Type() const override { return "dropbox"; }
    FakeService& Fake() override { return *upFake; }
    std::string ServicesJson() const override { return DropboxServicesJson(*upFake); }
    std::string SignInCode() override { return DropboxFakeCode(*upFake); }
    void UseLongTokens() override {
        upFake->Control("dropbox/tokens", R"({"lifetime": 100000000})");
    }

    // Read as another client reads the account: a recursive listing, and each file's content
    // for its MD5, which the service does not keep. The daemon works on the account
    // meanwhile: a file that goes between the listing and its download makes the whole
    // reading start again, so that the items are one moment's tree.
    std::vector<RemoteItem> Items() override {
        for (int attempt = 1;; ++attempt) {
            try {
                return ReadItems();
            } catch (const Vanished&) {
                if (attempt >= kReadings) throw;
            }
        }
    }

  private:
    struct Vanished : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    static constexpr int kReadings = 50;

    std::vector<RemoteItem> ReadItems() {
        std::vector<RemoteItem> items;
        Json page = Call("files/list_folder", R"({"path": "", "recursive": true})");
        for (;;) {
            Json entries = page.Get("entries");
            for (int i = 0; i < entries.GetArraySize(); ++i) {
                Json entry = entries[i];
                const std::string tag = entry.Get(".tag").ToString();
                if (tag == "deleted") continue;
                RemoteItem item;
                item.strId = entry.Get("path_lower").ToString();
                item.strParentId = Dirname(item.strId);
                item.strName = entry.Get("name").ToString();
                item.bFolder = tag == "folder";
                if (!item.bFolder) item.strMd5 = Md5Hex(Content(item.strId));
                items.push_back(item);
            }
            if (!page.Get("has_more").ToBoolean()) break;
            Json cursor;
            cursor.AddObject("cursor", page.Get("cursor"));
            page = Call("files/list_folder/continue", cursor.ToJsonString(false));
        }
        return items;
    }

  public:
    std::string CreateFile(const std::string& parentId, const std::string& name,
                           const std::string& content) override {
        Json rule = ByPath(ChildPath(parentId, name));
        rule.AddObject("content", Json(content));
        return upFake->Control("dropbox/create", rule.ToJsonString(false))["path_lower"].ToString();
    }

    std::string CreateFolder(const std::string& parentId, const std::string& name) override {
        Json rule = ByPath(ChildPath(parentId, name));
        rule.AddObject("type", Json("folder"));
        return upFake->Control("dropbox/create", rule.ToJsonString(false))["path_lower"].ToString();
    }

    void EditFile(const std::string& id, const std::string& content) override {
        Json rule = ByPath(id);
        rule.AddObject("content", Json(content));
        upFake->Control("dropbox/edit", rule.ToJsonString(false));
    }

    void Rename(const std::string& id, const std::string& newName) override {
        Json rule;
        rule.AddObject("from", Json(id));
        rule.AddObject("to", Json(ChildPath(Dirname(id), newName)));
        upFake->Control("dropbox/move", rule.ToJsonString(false));
    }

    // Dropbox keeps deleted files for restoring, but out of every listing: a removed entry
    // is gone.
    void Remove(const std::string& id) override {
        upFake->Control("dropbox/delete", ByPath(id).ToJsonString(false));
    }

  private:
    static Json ByPath(const std::string& path) {
        Json rule;
        rule.AddObject("path", Json(path));
        return rule;
    }

    std::string Token() {
        if (strToken.empty()) strToken = DropboxFakeAccessToken(*upFake);
        return strToken;
    }

    Json Call(const std::string& route, const std::string& body) {
        HttpClient client(upFake->Url("/2/" + route));
        client.AddHeader("Authorization", "Bearer " + Token());
        client.AddHeader("Content-Type", "application/json");
        client.SetPostData(body);
        client.Perform();
        if (client.GetHttpCode() != 200) {
            throw std::runtime_error(route + ": " + client.GetStringResponse());
        }
        return Json::ParseString(client.GetStringResponse());
    }

    std::string Content(const std::string& path) {
        HttpClient client(upFake->Url("/content/2/files/download"));
        client.AddHeader("Authorization", "Bearer " + Token());
        client.AddHeader("Dropbox-API-Arg", HeaderSafeJson(ByPath(path).ToJsonString(false)));
        client.Perform();
        const std::string message = "download " + path + ": " + client.GetStringResponse();
        if (client.GetHttpCode() == 409 &&
            client.GetStringResponse().find("path/not_found/") != std::string::npos) {
            throw Vanished(message);
        }
        if (client.GetHttpCode() != 200) throw std::runtime_error(message);
        return client.GetStringResponse();
    }

    std::unique_ptr<FakeService> upFake;
    std::string strToken;
};

}  // namespace

std::unique_ptr<SyncService> StartDropboxSyncService() {
    return std::make_unique<DropboxSyncService>();
}
