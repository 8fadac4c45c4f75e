// The Baidu Netdisk driver against its fake, as one side of the storage contract. Ids are the
// entries' paths, as the service names them, so the fake's controls take them as they are.

#include <memory>

#include "baidu/baidu_drive.h"
#include "baidu/baidu_oauth.h"
#include "baidu_credential.h"
#include "baidu_other_client.h"
#include "baidu_sign_in.h"
#include "base/json.h"
#include "base/paths.h"
#include "fake_service.h"
#include "net/file_media.h"
#include "service_pushback.h"
#include "storage_sides.h"

namespace {

constexpr long kFakeNow = 1750000000;
// Every download's content comes from this address of the fake, whatever the file: the
// content address names a link, not the file, so the download faults of the cases aim at
// every transfer (the cases download one file while a rule stands).
constexpr const char* kContentPrefix = "/content/";

// One fake for the whole run; each side starts it afresh with a reset.
FakeService& BaiduFake() {
    static std::unique_ptr<FakeService> fake = StartBaiduFake();
    return *fake;
}

Json BaiduControl(const std::string& name, const Json& body) {
    return BaiduFake().Control(name, body.ToJsonString(false));
}

std::string ChildPath(const std::string& parentID, const std::string& name) {
    return (parentID == "/" ? "" : parentID) + "/" + name;
}

Json ContentRule(int times) {
    Json rule;
    rule.AddObject("method", "GET").AddObject("path_prefix", kContentPrefix);
    rule.AddObject("times", times);
    return rule;
}

FakeRoute BaiduRoute(Side::Call call) {
    FakeRoute route;
    switch (call) {
        case Side::Call::Listing:
            route.strPath = "/rest/2.0/xpan/multimedia";
            route.query = {{"method", "listall"}};
            break;
        case Side::Call::Download:
            route.strMethod = "GET";
            route.strPathPrefix = kContentPrefix;
            break;
        case Side::Call::Upload:
            route.strPath = "/rest/2.0/pcs/superfile2";
            break;
        case Side::Call::Delete:
            route.strPath = "/rest/2.0/xpan/file";
            route.query = {{"method", "filemanager"}, {"opera", "delete"}};
            break;
        case Side::Call::Move:
            route.strPath = "/rest/2.0/xpan/file";
            route.query = {{"method", "filemanager"}};
            break;
    }
    return route;
}

}  // namespace

BaiduSide::BaiduSide() {
    strService = "baidu";
    // The characters the service refuses in a name, and bytes that are no text, which it
    // would store under another name.
    refusedNames = {{"a?b", kNameRefused}, {"a\"b", kNameRefused}, {"bad\xFFname", kNameRefused}};
    existingFolder = Refuses17;
    // Every write makes the folders missing above its path.
    iMissingParentOnFolder = kMakesParent;
    iMissingParentOnPut = kMakesParent;
    iMissingParentOnMove = kMakesParent;
    bIDsChangeWithMove = true;
    iRootDeleteAnswer = kServiceMessage;
    i64ChunkSize = BaiduDrive::i64ChunkSize;
    bHasFeed = false;
    bDownloads = true;
    bVerifiedDownloads = true;
    // Entries carry no digest of their content, so a download is checked by its size alone.
    bEntriesHaveHash = false;
    bVerifiesDownloadHash = false;
    FakeService& fake = BaiduFake();
    fake.Control("baidu/reset", "{\"now\": " + std::to_string(kFakeNow) + "}");
    fake.ClearFaults();
    app.WritePlatformJson("{}");
    upOauth = SignInToBaiduFake(fake, app.EtcPath(), scratch / "login.oauth");
    upFs = std::make_unique<BaiduDrive>(*upOauth, work.Path());
    bThrottles = true;
    bRefusesTokensEarly = true;
    bMeets503Empty = true;
    // The service throttles with its errno 31034 ("hit frequence limit") in a reply of
    // status 200 that names no wait.
    ServicePushback::Service service{"baidu", "/oauth/2.0/token", BaiduRoute, Json()};
    service.bThrottleNamesNoWait = true;
    upPushback = std::make_unique<ServicePushback>(fake, clock, service);
    upOther = std::make_unique<BaiduOtherClient>(fake);
}

BaiduSide::~BaiduSide() {
    upFs.reset();
    upOauth.reset();
}

FileSystem& BaiduSide::Fs() {
    return *upFs;
}

std::string BaiduSide::Fetch(const std::string& id) {
    return FetchThrough(*upFs, id);
}

void BaiduSide::UseSmallPages() {
    iSmallPageSize = 7;
    BaiduFake().Control("baidu/paging", R"({"page_size": 7})");
}

std::string BaiduSide::OtherFolder(const std::string& parentID, const std::string& name) {
    Json body;
    body.AddObject("path", ChildPath(parentID, name)).AddObject("type", "folder");
    return BaiduControl("baidu/create", body)["path"].ToString();
}

std::string BaiduSide::OtherPut(const std::string& parentID, const std::string& name,
                                const std::string& content, int64_t modifiedTime) {
    Json body;
    body.AddObject("path", ChildPath(parentID, name)).AddObject("content", content);
    if (modifiedTime != 0) body.AddObject("local_mtime", static_cast<long>(modifiedTime));
    return BaiduControl("baidu/create", body)["path"].ToString();
}

void BaiduSide::OtherSeed(const std::string& parentID, const std::string& prefix, int count) {
    Json body;
    body.AddObject("path", ChildPath(parentID, prefix)).AddObject("count", count);
    body.AddObject("content", "s");
    BaiduControl("baidu/create", body);
}

void BaiduSide::OtherEdit(const std::string& id, const std::string& content, int64_t modifiedTime) {
    // The control gives an existing file the new content under its fs id.
    Json body;
    body.AddObject("path", id).AddObject("content", content);
    if (modifiedTime != 0) body.AddObject("local_mtime", static_cast<long>(modifiedTime));
    BaiduControl("baidu/create", body);
}

std::string BaiduSide::OtherMove(const std::string& id, const std::string& newName,
                                 const std::string& newParentID) {
    return upOther->Move(id, newParentID.empty() ? Dirname(id) : newParentID, newName);
}

void BaiduSide::OtherDelete(const std::string& id) {
    Json body;
    body.AddObject("path", id);
    BaiduControl("baidu/delete", body);
}

void BaiduSide::CutDownloadOnce(const std::string&, int64_t afterBytes) {
    Json rule = ContentRule(1);
    rule.AddObject("drop_after", static_cast<long>(afterBytes));
    BaiduFake().AddFault(rule.ToJsonString(false));
}

void BaiduSide::CutDownloadForGood(const std::string& id, int64_t afterBytes) {
    CutDownloadOnce(id, afterBytes);
    // Every request that would take the transfer up again meets a failing service.
    Json failing = ContentRule(-1);
    failing.AddObject("status", 503).AddObject("body", "Service Unavailable");
    BaiduFake().AddFault(failing.ToJsonString(false));
}

void BaiduSide::SwapDownloadBody(const std::string&, const std::string& body) {
    Json rule = ContentRule(1);
    rule.AddObject("status", 200).AddObject("body", body);
    BaiduFake().AddFault(rule.ToJsonString(false));
}
