#include "onedrive_sync_service.h"

#include "base/json.h"
#include "onedrive_sign_in.h"

namespace {

class OneDriveSyncService : public SyncService {
  public:
    OneDriveSyncService() : upFake(StartOneDriveFake()) {}

    const char* Type() const override { return "onedrive"; }
    FakeService& Fake() override { return *upFake; }
    std::string ServicesJson() const override { return OneDriveServicesJson(*upFake); }
    std::string SignInCode() override { return OneDriveFakeCode(*upFake); }
    void UseLongTokens() override {
        upFake->Control("oauth/config", R"({"expires_in": 100000000})");
    }

    // The tree, then each file's MD5 by a control of its own. The daemon works on the drive
    // meanwhile: a file that goes between the two makes the whole reading start again, so
    // that the items are one moment's tree.
    std::vector<RemoteItem> Items() override {
        for (int attempt = 1;; ++attempt) {
            try {
                return ReadItems();
            } catch (const std::runtime_error& e) {
                const bool bVanished =
                    std::string(e.what()).find("itemNotFound") != std::string::npos;
                if (!bVanished || attempt >= kReadings) throw;
            }
        }
    }

  private:
    static constexpr int kReadings = 50;

    std::vector<RemoteItem> ReadItems() {
        Json tree = upFake->Control("onedrive/tree");
        std::vector<RemoteItem> items;
        for (int i = 0; i < tree.GetArraySize(); ++i) {
            Json item = tree[i];
            RemoteItem entry;
            entry.strId = item["id"].ToString();
            if (item.Has("parentReference") && item["parentReference"].Has("id")) {
                entry.strParentId = item["parentReference"]["id"].ToString();
            }
            entry.strName = item["name"].ToString();
            entry.bFolder = item.Has("folder");
            // The drive keeps SHA-1 or QuickXorHash; the fake tells the MD5 as well.
            if (!entry.bFolder) {
                Json rule = ById(entry.strId);
                rule.AddObject("sha1_only", Json(true));
                entry.strMd5 =
                    upFake->Control("onedrive/content", rule.ToJsonString(false))["md5"].ToString();
            }
            items.push_back(entry);
        }
        return items;
    }

  public:
    std::string CreateFile(const std::string& parentId, const std::string& name,
                           const std::string& content) override {
        Json rule = Placed(parentId, name);
        rule.AddObject("content", Json(content));
        return upFake->Control("onedrive/create", rule.ToJsonString(false))["id"].ToString();
    }

    std::string CreateFolder(const std::string& parentId, const std::string& name) override {
        Json rule = Placed(parentId, name);
        rule.AddObject("type", Json("folder"));
        return upFake->Control("onedrive/create", rule.ToJsonString(false))["id"].ToString();
    }

    void EditFile(const std::string& id, const std::string& content) override {
        Json rule = ById(id);
        rule.AddObject("content", Json(content));
        upFake->Control("onedrive/edit", rule.ToJsonString(false));
    }

    void Rename(const std::string& id, const std::string& newName) override {
        Json rule = ById(id);
        rule.AddObject("name", Json(newName));
        upFake->Control("onedrive/rename", rule.ToJsonString(false));
    }

    // The drive's recycle bin is not part of the fake: a removed item is gone.
    void Remove(const std::string& id) override {
        upFake->Control("onedrive/delete", ById(id).ToJsonString(false));
    }

  private:
    static Json Placed(const std::string& parentId, const std::string& name) {
        Json rule;
        rule.AddObject("parent", Json(parentId.empty() ? "root" : parentId));
        rule.AddObject("name", Json(name));
        return rule;
    }

    static Json ById(const std::string& id) {
        Json rule;
        rule.AddObject("id", Json(id));
        return rule;
    }

    std::unique_ptr<FakeService> upFake;
};

}  // namespace

std::unique_ptr<SyncService> StartOneDriveSyncService() {
    return std::make_unique<OneDriveSyncService>();
}
