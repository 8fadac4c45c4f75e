#include "lumora_sync_service.h"

#include <utility>

#include "base/json.h"
#include "lumora/lumora_auth.h"
#include "lumora_credential.h"
#include "net/oauth.h"
#include "test_pki.h"

namespace {

// The device's top folder.
constexpr const char* kTop = "1";

class LumoraSyncService : public SyncService {
  public:
    LumoraSyncService(std::unique_ptr<FakeService> device,
                      std::function<void(const std::string&)> signIn, std::string services)
        : fnSignIn(std::move(signIn)),
          strServices(std::move(services)),
          upFake(std::move(device)) {}

    const char* Type() const override { return LumoraAuth::kServiceType; }
    FakeService& Fake() override { return *upFake; }
    std::string ServicesJson() const override { return strServices; }
    std::string SignInCode() override { return ""; }
    // The device's client ids do not expire.
    void UseLongTokens() override {}

    void SignIn(const std::string& user) override { fnSignIn(user); }

    // One moment's tree: the fake answers every entry at once.
    std::vector<RemoteItem> Items() override {
        const Json entries = Json::ParseString(upFake->Call("GET", "/_control/entries").strBody);
        std::vector<RemoteItem> items;
        // Uids are issued one after another from the top folder's on, and a deleted entry
        // keeps its uid.
        for (int uid = 2; entries.Has(std::to_string(uid)); ++uid) {
            const std::string key = std::to_string(uid);
            const Json entry = entries[key];
            if (entry["deleted"].ToBoolean()) continue;
            RemoteItem item;
            item.strId = key;
            item.strParentId = entry["parent"].ToString();
            item.strName = entry["name"].ToString();
            item.bFolder = entry["type"].ToString() == "folder";
            if (!item.bFolder) item.strMd5 = entry["hash"].ToString();
            items.push_back(item);
        }
        return items;
    }

    std::string CreateFile(const std::string& parentId, const std::string& name,
                           const std::string& content) override {
        Json body;
        body.AddObject("parent", Parent(parentId)).AddObject("name", name);
        body.AddObject("content", content);
        return upFake->Control("lumora/create", body.ToJsonString(false))["uid"].ToString();
    }

    std::string CreateFolder(const std::string& parentId, const std::string& name) override {
        Json body;
        body.AddObject("parent", Parent(parentId)).AddObject("name", name);
        body.AddObject("type", "folder");
        return upFake->Control("lumora/create", body.ToJsonString(false))["uid"].ToString();
    }

    void EditFile(const std::string& id, const std::string& content) override {
        Json body;
        body.AddObject("uid", id).AddObject("content", content);
        upFake->Control("lumora/edit", body.ToJsonString(false));
    }

    void Rename(const std::string& id, const std::string& newName) override {
        Json body;
        body.AddObject("uid", id).AddObject("name", newName);
        upFake->Control("lumora/move", body.ToJsonString(false));
    }

    // The device keeps no bin: the entry is deleted for good (a tombstone only its uid finds).
    void Remove(const std::string& id) override {
        Json body;
        body.AddObject("uid", id);
        upFake->Control("lumora/remove", body.ToJsonString(false));
    }

  private:
    static std::string Parent(const std::string& parentId) {
        return parentId.empty() ? kTop : parentId;
    }

    // Before the fake: what the sign-in holds (a certificate's folder) outlives it.
    std::function<void(const std::string&)> fnSignIn;
    std::string strServices;
    std::unique_ptr<FakeService> upFake;
};

}  // namespace

std::unique_ptr<SyncService> StartLumoraSyncService() {
    // Outlives the fake, which serves its certificate.
    auto pki = std::make_shared<TestPki>();
    std::unique_ptr<FakeService> device = StartLumoraFake(*pki);
    FakeService& fake = *device;
    // As the web command signs in to another device: its account, its registration, the
    // pending token file with the key the device showed.
    auto signIn = [pki, &fake](const std::string& user) {
        LumoraAuth auth(user, OAuth::Get_New_OAuth_Path(user));
        auth.SetConnectionInfo("127.0.0.1", LumoraFakeHttpsPort(fake), true, false);
        auth.Login(kLumoraFakeAccount, kLumoraFakePassword, "");
    };
    // The device is no cloud service: nothing of it goes into services.json.
    return LumoraSyncServiceOf(std::move(device), signIn, "{}");
}

std::unique_ptr<SyncService> LumoraSyncServiceOf(std::unique_ptr<FakeService> device,
                                                 std::function<void(const std::string&)> signIn,
                                                 std::string servicesJson) {
    return std::make_unique<LumoraSyncService>(std::move(device), std::move(signIn),
                                               std::move(servicesJson));
}
