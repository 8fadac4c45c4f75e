// The Yandex Disk driver against its fake, as one side of the storage contract. Ids are the
// entries' paths without the service's "disk:" scheme, so the fake's controls take them as
// they are.

#include <cerrno>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/paths.h"
#include "fake_service.h"
#include "net/file_media.h"
#include "service_pushback.h"
#include "storage_sides.h"
#include "yandex/yandex.h"
#include "yandex/yandex_oauth.h"
#include "yandex_credential.h"
#include "yandex_other_client.h"
#include "yandex_sign_in.h"

namespace {

constexpr long kFakeNow = 1750000000;

// One fake for the whole run; each side starts it afresh with a reset.
FakeService& YandexFake() {
    static std::unique_ptr<FakeService> fake = StartYandexFake();
    return *fake;
}

std::string ChildPath(const std::string& parentID, const std::string& name) {
    return (parentID == "/" ? "" : parentID) + "/" + name;
}

std::string IdOf(const Json& resource) {
    std::string path = resource["path"].ToString();
    if (path.rfind("disk:", 0) == 0) path.erase(0, 5);
    return path;
}

// Every download's content comes from the fake's content addresses, which name a link, not
// the file: the faults of the cases aim at every transfer (the cases download one file while
// a rule stands).
Json ContentRule(int times) {
    Json rule;
    rule.AddObject("method", "GET").AddObject("path_prefix", YandexFakePaths::kContent);
    rule.AddObject("times", times);
    return rule;
}

FakeRoute YandexRoute(Side::Call call) {
    FakeRoute route;
    switch (call) {
        case Side::Call::Listing:
            route.strMethod = "GET";
            route.strPath = "/v1/disk/resources";
            break;
        case Side::Call::Download:
            route.strMethod = "GET";
            route.strPathPrefix = YandexFakePaths::kContent;
            break;
        case Side::Call::Upload:
            route.strMethod = "PUT";
            route.strPathPrefix = YandexFakePaths::kUpload;
            break;
        case Side::Call::Delete:
            route.strMethod = "DELETE";
            route.strPath = "/v1/disk/resources";
            break;
        case Side::Call::Move:
            route.strMethod = "POST";
            route.strPath = "/v1/disk/resources/move";
            break;
    }
    return route;
}

}  // namespace

YandexSide::YandexSide() {
    strService = "yandex";
    // Names are kept as given, told apart by case and never normalised.
    existingFolder = ReturnsExisting;
    // Names that are no text, which the service would keep under another name.
    refusedNames = {{"bad\xFFname", kNameRefused}};
    bIDsChangeWithMove = true;
    iRootDeleteAnswer = EPERM;
    // An upload carries no time: an entry's time is the service's moment of the write.
    bKeepsGivenTime = false;
    bHasFeed = false;
    bDownloads = true;
    bVerifiedDownloads = true;
    bDeletesIntoTrash = true;
    FakeService& fake = YandexFake();
    fake.Control("yandex/reset", "{\"now\": " + std::to_string(kFakeNow) + "}");
    fake.ClearFaults();
    YandexFakePageSize(fake, 0);
    app.WritePlatformJson("{}");
    upOauth = SignInToYandexFake(fake, app.EtcPath(), scratch / "login.oauth");
    upFs = std::make_unique<Yandex>(*upOauth, work.Path());
    bThrottles = true;
    bRefusesTokensEarly = true;
    bMeets503Empty = true;
    upPushback = std::make_unique<ServicePushback>(
        fake, clock, ServicePushback::Service{"yandex", "/token", YandexRoute, Json()});
    upOther = std::make_unique<YandexOtherClient>(fake);
}

YandexSide::~YandexSide() {
    upFs.reset();
    upOauth.reset();
}

FileSystem& YandexSide::Fs() {
    return *upFs;
}

std::string YandexSide::Fetch(const std::string& id) {
    return FetchThrough(*upFs, id);
}

void YandexSide::UseSmallPages() {
    iSmallPageSize = 7;
    YandexFakePageSize(YandexFake(), 7);
}

std::string YandexSide::OtherFolder(const std::string& parentID, const std::string& name) {
    return IdOf(YandexFakeCreateFolder(YandexFake(), ChildPath(parentID, name)));
}

std::string YandexSide::OtherPut(const std::string& parentID, const std::string& name,
                                 const std::string& content, int64_t modifiedTime) {
    std::optional<int64_t> modified;
    if (modifiedTime != 0) modified = modifiedTime;
    return IdOf(YandexFakeCreateFile(YandexFake(), ChildPath(parentID, name), content, modified));
}

void YandexSide::OtherSeed(const std::string& parentID, const std::string& prefix, int count) {
    YandexFakeCreateMany(YandexFake(), ChildPath(parentID, prefix), count, "s");
}

void YandexSide::OtherEdit(const std::string& id, const std::string& content,
                           int64_t modifiedTime) {
    OtherPut(Dirname(id), Basename(id), content, modifiedTime);
}

std::string YandexSide::OtherMove(const std::string& id, const std::string& newName,
                                  const std::string& newParentID) {
    return upOther->Move(id, newParentID.empty() ? Dirname(id) : newParentID, newName);
}

void YandexSide::OtherDelete(const std::string& id) {
    YandexFakeDelete(YandexFake(), id);
}

std::vector<std::string> YandexSide::TrashedIDs() {
    std::vector<std::string> ids;
    const Json trash = YandexFakeTrash(YandexFake());
    for (int i = 0; i < trash.GetArraySize(); ++i) {
        std::string origin = trash.GetArrayIndex(i)["origin_path"].ToString();
        if (origin.rfind("disk:", 0) == 0) origin.erase(0, 5);
        ids.push_back(origin);
    }
    return ids;
}

void YandexSide::CutDownloadOnce(const std::string&, int64_t afterBytes) {
    Json rule = ContentRule(1);
    rule.AddObject("drop_after", static_cast<long>(afterBytes));
    YandexFake().AddFault(rule.ToJsonString(false));
}

void YandexSide::CutDownloadForGood(const std::string& id, int64_t afterBytes) {
    CutDownloadOnce(id, afterBytes);
    // Every request that would take the transfer up again meets a failing service.
    Json failing = ContentRule(-1);
    failing.AddObject("status", 503).AddObject("body", "Service Unavailable");
    YandexFake().AddFault(failing.ToJsonString(false));
}

void YandexSide::SwapDownloadBody(const std::string&, const std::string& body) {
    Json rule = ContentRule(1);
    rule.AddObject("status", 200).AddObject("body", body);
    YandexFake().AddFault(rule.ToJsonString(false));
}
