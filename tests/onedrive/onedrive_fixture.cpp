#include "onedrive_fixture.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include "base/settings.h"

std::unique_ptr<FakeService> OneDriveTest::fake;

void OneDriveTest::SetUpTestSuite() {
    fake = StartOneDriveFake();
}

void OneDriveTest::TearDownTestSuite() {
    fake.reset();
}

void OneDriveTest::SetUp() {
    fake->Control("onedrive/reset", "{\"now\": " + std::to_string(kNow) + "}");
    fake->ClearFaults();
    fake->ClearRequests();
    app.WritePlatformJson("{}");
    WriteTextFile(app.EtcPath() + "/services.json", ServicesJson());
    strTokenPath = dir / "login.oauth";
}

void OneDriveTest::TearDown() {
    clock.SetSleepHook(nullptr);
    upDrive.reset();
    upOauth.reset();
    g_bExitProgram = false;
    // Every request asked only for what the service defines.
    EXPECT_EQ(fake->Control("onedrive/warnings").ToJsonString(false), "[ ]");
}

std::string OneDriveTest::ServicesJson(const std::string& secret,
                                       const std::string& clientId) const {
    return OneDriveServicesJson(*fake, secret, clientId);
}

std::string OneDriveTest::CurrentUser() {
    passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "root";
}

std::string OneDriveTest::IssueCode() {
    return OneDriveFakeCode(*fake);
}

std::string OneDriveTest::AccessToken() {
    return OneDriveFakeAccessToken(*fake);
}

std::unique_ptr<OneDriveOauth> OneDriveTest::SignIn() {
    auto oauth = std::make_unique<OneDriveOauth>(CurrentUser(), strTokenPath);
    oauth->Login(IssueCode());
    return oauth;
}

void OneDriveTest::Connect() {
    upOauth = SignIn();
    upDrive = std::make_unique<OneDrive>(*upOauth, dir.Path());
}

Json OneDriveTest::Create(const std::string& ruleJson) {
    return fake->Control("onedrive/create", ruleJson);
}

std::string OneDriveTest::CreateFolder(const std::string& name, const std::string& parent) {
    Json rule;
    rule.AddObject("name", Json(name));
    rule.AddObject("parent", Json(parent));
    rule.AddObject("type", Json("folder"));
    return Create(rule.ToJsonString(false)).Get("id").ToString();
}

std::string OneDriveTest::CreateFile(const std::string& name, const std::string& content,
                                     const std::string& parent) {
    Json rule;
    rule.AddObject("name", Json(name));
    rule.AddObject("parent", Json(parent));
    rule.AddObject("content", Json(content));
    return Create(rule.ToJsonString(false)).Get("id").ToString();
}

Json OneDriveTest::Item(const std::string& id) {
    Json rule;
    rule.AddObject("id", Json(id));
    FakeService::Reply reply =
        fake->Call("POST", "/_control/onedrive/item", rule.ToJsonString(false));
    if (reply.iStatus == 404) return Json(nullptr);
    if (reply.iStatus != 200) throw std::runtime_error("control refused: " + reply.strBody);
    return Json::ParseString(reply.strBody);
}

std::string OneDriveTest::RootId() {
    return Item("root").Get("id").ToString();
}

void OneDriveTest::SetAccount(const std::string& ruleJson) {
    fake->Control("onedrive/account", ruleJson);
}

void OneDriveTest::SetDrive(const std::string& ruleJson) {
    fake->Control("onedrive/drive", ruleJson);
}

void OneDriveTest::SetDriveType(const std::string& type) {
    Json rule;
    rule.AddObject("driveType", Json(type));
    SetDrive(rule.ToJsonString(false));
}

void OneDriveTest::Throttle(const std::string& ruleJson) {
    fake->Control("onedrive/throttle", ruleJson);
}

void OneDriveTest::Fault(const std::string& ruleJson) {
    fake->Control("onedrive/fault", ruleJson);
}

void OneDriveTest::SetFakeNow(time_t epoch) {
    fake->Control("onedrive/clock", "{\"now\": " + std::to_string(epoch) + "}");
}

void OneDriveTest::SetPaging(int pageSize, const std::vector<int>& emptyPages) {
    Json empty(Json::Array);
    for (int page : emptyPages) empty.ArrayAdd(Json(page));
    Json rule;
    rule.AddObject("page_size", pageSize > 0 ? Json(pageSize) : Json(nullptr));
    rule.AddObject("empty_pages", empty);
    fake->Control("onedrive/paging", rule.ToJsonString(false));
}

Json OneDriveTest::DeltaControl(const std::string& ruleJson) {
    return fake->Control("onedrive/delta", ruleJson);
}

Json OneDriveTest::UploadControl(const std::string& ruleJson) {
    return fake->Control("onedrive/upload", ruleJson);
}

Json OneDriveTest::VersionsControl(const std::string& ruleJson) {
    return fake->Control("onedrive/versions", ruleJson);
}

Json OneDriveTest::Content(const std::string& id) {
    Json rule;
    rule.AddObject("id", Json(id));
    rule.AddObject("sha1_only", Json(true));
    return fake->Control("onedrive/content", rule.ToJsonString(false));
}

std::vector<std::string> OneDriveTest::GraphRequests() {
    std::vector<std::string> found;
    Json log = fake->Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        const std::string path = log[i]["path"].ToString();
        if (path.rfind("/common/oauth2/", 0) == 0) continue;
        found.push_back(log[i]["method"].ToString() + " " + log[i]["target"].ToString());
    }
    return found;
}

std::vector<Json> OneDriveTest::RequestsOf(const std::string& method) {
    std::vector<Json> found;
    Json log = fake->Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (log[i]["method"].ToString() == method) found.push_back(log[i]);
    }
    return found;
}

std::string OneDriveTest::Header(const Json& request, const std::string& name) {
    Json headers = request["headers"];
    for (int i = 0; i < headers.GetArraySize(); ++i) {
        if (strcasecmp(headers[i][0].ToString().c_str(), name.c_str()) == 0) {
            return headers[i][1].ToString();
        }
    }
    return "";
}
