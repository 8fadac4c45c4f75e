#include "yandex_sync_service.h"

#include <stdexcept>

#include "base/json.h"
#include "base/paths.h"
#include "yandex_other_client.h"
#include "yandex_sign_in.h"

namespace {

std::string ChildPath(const std::string& parentId, const std::string& name) {
    return (parentId.empty() || parentId == "/" ? "" : parentId) + "/" + name;
}

std::string IdOf(const Json& resource) {
    std::string path = resource["path"].ToString();
    if (path.rfind("disk:", 0) == 0) path.erase(0, 5);
    return path;
}

class YandexSyncService : public SyncService {
  public:
    YandexSyncService() : upFake(StartYandexFake()), other(*upFake) {}

    const char* Type() const override { return "yandex"; }
    FakeService& Fake() override { return *upFake; }
    std::string ServicesJson() const override { return YandexServicesJson(*upFake); }
    std::string SignInCode() override { return YandexFakeCode(*upFake); }
    void UseLongTokens() override {
        upFake->Control("oauth/config", R"({"expires_in": 100000000})");
    }

    // Read as another client reads the account: folder by folder, each file's MD5 from its
    // resource. The daemon works on the account meanwhile: an entry that goes between the
    // listing of its folder and its own reading makes the whole reading start again, so that
    // the items are one moment's tree.
    std::vector<RemoteItem> Items() override {
        for (int attempt = 1;; ++attempt) {
            try {
                std::vector<RemoteItem> items;
                ReadFolder("/", items);
                return items;
            } catch (const YandexOtherClient::Missing&) {
                if (attempt >= kReadings) throw;
            }
        }
    }

    std::string CreateFile(const std::string& parentId, const std::string& name,
                           const std::string& content) override {
        return IdOf(YandexFakeCreateFile(*upFake, ChildPath(parentId, name), content));
    }

    std::string CreateFolder(const std::string& parentId, const std::string& name) override {
        return IdOf(YandexFakeCreateFolder(*upFake, ChildPath(parentId, name)));
    }

    // The control gives an existing file the new content and a new revision.
    void EditFile(const std::string& id, const std::string& content) override {
        YandexFakeCreateFile(*upFake, id, content);
    }

    void Rename(const std::string& id, const std::string& newName) override {
        other.Move(id, Dirname(id), newName);
    }

    // Into the service's trash, which no listing shows.
    void Remove(const std::string& id) override { other.Delete(id); }

  private:
    static constexpr int kReadings = 50;

    void ReadFolder(const std::string& folder, std::vector<RemoteItem>& items) {
        std::vector<std::string> folders;
        for (const Json& entry : other.ListFolder(folder)) {
            RemoteItem item;
            item.strId = IdOf(entry);
            item.strParentId = folder;
            item.strName = entry["name"].ToString();
            item.bFolder = entry["type"].ToString() == "dir";
            if (item.bFolder) {
                folders.push_back(item.strId);
            } else {
                item.strMd5 = entry["md5"].ToString();
            }
            items.push_back(item);
        }
        for (const std::string& below : folders) ReadFolder(below, items);
    }

    std::unique_ptr<FakeService> upFake;
    YandexOtherClient other;
};

}  // namespace

std::unique_ptr<SyncService> StartYandexSyncService() {
    return std::make_unique<YandexSyncService>();
}
