#include "drive_fixture.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>

#include "base/settings.h"
#include "drive_sign_in.h"

std::unique_ptr<FakeService> DriveTest::fake;

void DriveTest::SetUpTestSuite() {
    fake = StartDriveFake();
}

void DriveTest::TearDownTestSuite() {
    fake.reset();
}

void DriveTest::SetUp() {
    fake->Control("drive/reset");
    fake->ClearFaults();
    fake->ClearRequests();
    app.WritePlatformJson("{}");
    WriteTextFile(app.EtcPath() + "/services.json", ServicesJson());
    strTokenPath = dir / "login.oauth";
}

void DriveTest::TearDown() {
    clock.SetSleepHook(nullptr);
    upDrive.reset();
    upOauth.reset();
    g_bExitProgram = false;
    // The driver asks only for what the service defines.
    EXPECT_EQ(fake->Control("drive/warnings").ToJsonString(false), "[ ]");
}

std::string DriveTest::ServicesJson(const std::string& secret) const {
    return DriveServicesJson(*fake, secret);
}

std::string DriveTest::CurrentUser() {
    passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "root";
}

std::string DriveTest::IssueCode() {
    return fake->Control("oauth/code", std::string(R"({"redirect_uri": ")") + kRedirect + "\"}")
        .Get("code")
        .ToString();
}

std::unique_ptr<GoogleDriveOauth> DriveTest::SignIn() {
    auto oauth = std::make_unique<GoogleDriveOauth>(CurrentUser(), strTokenPath);
    oauth->Login(IssueCode());
    return oauth;
}

void DriveTest::Connect() {
    upOauth = SignIn();
    upDrive = std::make_unique<GoogleDrive>(*upOauth, dir.Path(), false);
}

Json DriveTest::Create(const std::string& ruleJson) {
    return fake->Control("drive/create", ruleJson);
}

std::string DriveTest::CreateFolder(const std::string& name, const std::string& parent) {
    Json rule;
    rule.AddObject("name", Json(name));
    rule.AddObject("parent", Json(parent));
    rule.AddObject("type", Json("folder"));
    return Create(rule.ToJsonString(false)).Get("id").ToString();
}

void DriveTest::SetAccount(const std::string& ruleJson) {
    fake->Control("drive/account", ruleJson);
}

void DriveTest::SetPaging(const std::string& ruleJson) {
    fake->Control("drive/paging", ruleJson);
}

std::vector<std::string> DriveTest::DriveRequests() {
    std::vector<std::string> found;
    Json log = fake->Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        const std::string path = log[i]["path"].ToString();
        if (path.rfind("/o/oauth2/", 0) == 0) continue;
        found.push_back(log[i]["method"].ToString() + " " + log[i]["target"].ToString());
    }
    return found;
}

std::string DriveTest::RootId() {
    Json tree = fake->Control("drive/tree");
    return tree[0]["id"].ToString();
}

std::string DriveTest::StartToken() {
    return fake->Control("drive/token").Get("start_page_token").ToString();
}

std::vector<Json> DriveTest::RequestsOf(const std::string& method) {
    std::vector<Json> found;
    Json log = fake->Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (log[i]["method"].ToString() == method) found.push_back(log[i]);
    }
    return found;
}

std::string DriveTest::Header(const Json& request, const std::string& name) {
    Json headers = request["headers"];
    for (int i = 0; i < headers.GetArraySize(); ++i) {
        if (strcasecmp(headers[i][0].ToString().c_str(), name.c_str()) == 0) {
            return headers[i][1].ToString();
        }
    }
    return "";
}

Json DriveTest::Content(const std::string& id) {
    return fake->Control("drive/content", R"({"id": ")" + id + "\"}");
}

std::vector<std::string> DriveTest::WorkFiles() {
    std::vector<std::string> names;
    DIR* folder = opendir(dir.Path().c_str());
    if (!folder) return names;
    while (dirent* item = readdir(folder)) {
        const std::string name = item->d_name;
        if (name != "." && name != ".." && name.rfind("login.oauth", 0) != 0) {
            names.push_back(name);
        }
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}
