#include "drive_sync_service.h"

#include "base/json.h"
#include "drive_sign_in.h"

namespace {

constexpr const char* kFolderType = "application/vnd.google-apps.folder";

class DriveSyncService : public SyncService {
  public:
    DriveSyncService() : upFake(StartDriveFake()) {}

    const char* Type() const override { return "googledrive"; }
    FakeService& Fake() override { return *upFake; }
    std::string ServicesJson() const override { return DriveServicesJson(*upFake); }
    std::string SignInCode() override { return DriveFakeCode(*upFake); }
    void UseLongTokens() override {
        upFake->Control("oauth/config", R"({"expires_in": 100000000})");
    }

    std::vector<RemoteItem> Items() override {
        Json tree = upFake->Control("drive/tree");
        std::vector<RemoteItem> items;
        for (int i = 0; i < tree.GetArraySize(); ++i) {
            Json item = tree[i];
            // A child of a folder in the bin counts as in the bin too.
            if (item["trashed"].ToBoolean()) continue;
            RemoteItem entry;
            entry.strId = item["id"].ToString();
            // A file may have several parents; the first is the one its path goes through.
            if (item.Has("parents") && item["parents"].GetArraySize() > 0) {
                entry.strParentId = item["parents"][0].ToString();
            }
            entry.strName = item["name"].ToString();
            entry.bFolder = item["mimeType"].ToString() == kFolderType;
            if (!entry.bFolder) entry.strMd5 = item["md5Checksum"].ToString();
            items.push_back(entry);
        }
        return items;
    }

    std::string CreateFile(const std::string& parentId, const std::string& name,
                           const std::string& content) override {
        Json rule = Placed(parentId, name);
        rule.AddObject("content", Json(content));
        return upFake->Control("drive/create", rule.ToJsonString(false))["id"].ToString();
    }

    std::string CreateFolder(const std::string& parentId, const std::string& name) override {
        Json rule = Placed(parentId, name);
        rule.AddObject("type", Json("folder"));
        return upFake->Control("drive/create", rule.ToJsonString(false))["id"].ToString();
    }

    void EditFile(const std::string& id, const std::string& content) override {
        Json rule = ById(id);
        rule.AddObject("content", Json(content));
        upFake->Control("drive/edit", rule.ToJsonString(false));
    }

    void Rename(const std::string& id, const std::string& newName) override {
        Json rule = ById(id);
        rule.AddObject("name", Json(newName));
        upFake->Control("drive/rename", rule.ToJsonString(false));
    }

    void Remove(const std::string& id) override {
        upFake->Control("drive/trash", ById(id).ToJsonString(false));
    }

  private:
    static Json Placed(const std::string& parentId, const std::string& name) {
        Json rule;
        // Without a parent the fake puts the item at the top of the drive.
        if (!parentId.empty()) rule.AddObject("parent", Json(parentId));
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

std::unique_ptr<SyncService> StartDriveSyncService() {
    return std::make_unique<DriveSyncService>();
}
