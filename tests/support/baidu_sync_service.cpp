#include "baidu_sync_service.h"

#include <stdexcept>

#include "baidu_other_client.h"
#include "baidu_sign_in.h"
#include "base/json.h"
#include "base/paths.h"

namespace {

// Searches that pass before the search finds a change: the daemon's lookups meet an index
// that is behind, as the service's is.
constexpr int kSearchLag = 3;

std::string ChildPath(const std::string& parentId, const std::string& name) {
    return (parentId.empty() || parentId == "/" ? "" : parentId) + "/" + name;
}

class BaiduSyncService : public SyncService {
  public:
    BaiduSyncService() : upFake(StartBaiduFake()), other(*upFake) {
        upFake->Control("baidu/search_lag", "{\"searches\": " + std::to_string(kSearchLag) + "}");
    }

    const char* Type() const override { return "baidu"; }
    FakeService& Fake() override { return *upFake; }
    std::string ServicesJson() const override { return BaiduServicesJson(*upFake); }
    std::string SignInCode() override { return BaiduFakeCode(*upFake); }
    void UseLongTokens() override { upFake->Control("baidu/tokens", R"({"lifetime": 100000000})"); }

    // Read as another client reads the account: the recursive listing, and each file's MD5
    // from the fake, as the service's own "md5" is no digest of the content. The daemon works
    // on the account meanwhile: a file that goes between the listing and the question makes
    // the whole reading start again, so that the items are one moment's tree.
    std::vector<RemoteItem> Items() override {
        for (int attempt = 1;; ++attempt) {
            try {
                return ReadItems();
            } catch (const Vanished&) {
                if (attempt >= kReadings) throw;
            }
        }
    }

    std::string CreateFile(const std::string& parentId, const std::string& name,
                           const std::string& content) override {
        Json rule = ByPath(ChildPath(parentId, name));
        rule.AddObject("content", Json(content));
        return upFake->Control("baidu/create", rule.ToJsonString(false))["path"].ToString();
    }

    std::string CreateFolder(const std::string& parentId, const std::string& name) override {
        Json rule = ByPath(ChildPath(parentId, name));
        rule.AddObject("type", Json("folder"));
        return upFake->Control("baidu/create", rule.ToJsonString(false))["path"].ToString();
    }

    // The control gives an existing file the new content under its fs id.
    void EditFile(const std::string& id, const std::string& content) override {
        Json rule = ByPath(id);
        rule.AddObject("content", Json(content));
        upFake->Control("baidu/create", rule.ToJsonString(false));
    }

    void Rename(const std::string& id, const std::string& newName) override {
        other.Move(id, Dirname(id), newName);
    }

    // The service's recycle bin keeps deleted files out of every listing: a removed entry is
    // gone.
    void Remove(const std::string& id) override {
        upFake->Control("baidu/delete", ByPath(id).ToJsonString(false));
    }

  private:
    struct Vanished : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    static constexpr int kReadings = 50;

    static Json ByPath(const std::string& path) {
        Json rule;
        rule.AddObject("path", Json(path));
        return rule;
    }

    std::vector<RemoteItem> ReadItems() {
        std::vector<RemoteItem> items;
        for (const Json& entry : other.ListAll("/")) {
            RemoteItem item;
            item.strId = entry.Get("path").ToString();
            item.strParentId = Dirname(item.strId);
            item.strName = entry.Get("server_filename").ToString();
            item.bFolder = entry.Get("isdir").ToInt() != 0;
            if (!item.bFolder) {
                const Json content =
                    upFake->Control("baidu/content", ByPath(item.strId).ToJsonString(false));
                if (!content || content.GetType() == Json::Null) {
                    throw Vanished(item.strId + " went while the tree was read");
                }
                item.strMd5 = content.Get("md5").ToString();
            }
            items.push_back(item);
        }
        return items;
    }

    std::unique_ptr<FakeService> upFake;
    BaiduOtherClient other;
};

}  // namespace

std::unique_ptr<SyncService> StartBaiduSyncService() {
    return std::make_unique<BaiduSyncService>();
}
