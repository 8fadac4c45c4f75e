// The OneDrive driver against its fake, as one side of the storage contract.

#include <memory>

#include "base/json.h"
#include "base/timetext.h"
#include "fake_service.h"
#include "net/file_media.h"
#include "net/http_client.h"
#include "onedrive/onedrive.h"
#include "onedrive/onedrive_oauth.h"
#include "onedrive_sign_in.h"
#include "service_pushback.h"
#include "storage_sides.h"

namespace {

constexpr long kFakeNow = 1750000000;

// One fake for the whole run; each side starts it afresh with a reset.
FakeService& OneDriveFake() {
    // Started at the first call and kept until the program ends, so what one side leaves in it
    // reaches the next unless the constructor clears it.
    static std::unique_ptr<FakeService> fake = StartOneDriveFake();
    return *fake;
}

Json OneDriveControl(const std::string& name, const Json& body) {
    return OneDriveFake().Control(name, body.ToJsonString(false));
}

// A rule of the fake's fault table for transfers of the content of `id`, answered `times`
// times. The rule matches the address as sent, the id encoded as one segment.
Json ContentRule(const std::string& id, int times) {
    Json rule;
    rule.AddObject("method", "GET").AddObject("path", "/_download/" + HttpClient::Encode(id));
    rule.AddObject("times", times);
    return rule;
}

// Says which requests stand for a call, both to aim a fault rule and to pick entries from the
// request log. Delete and Move share one path prefix and are told apart by the method alone. A
// call without a case would give an empty route, which sets no condition and so matches every
// request.
FakeRoute OneDriveRoute(Side::Call call) {
    FakeRoute route;
    switch (call) {
        case Side::Call::Listing:
            route.strMethod = "GET";
            route.strPathRegex = "/children$";
            break;
        case Side::Call::Download:
            route.strMethod = "GET";
            route.strPathPrefix = "/_download/";
            break;
        // The bytes go to the upload session's address, whatever the file's size.
        case Side::Call::Upload:
            route.strMethod = "PUT";
            route.strPathPrefix = "/_upload/";
            break;
        case Side::Call::Delete:
            route.strMethod = "DELETE";
            route.strPathPrefix = "/v1.0/me/drive/";
            break;
        case Side::Call::Move:
            route.strMethod = "PATCH";
            route.strPathPrefix = "/v1.0/me/drive/";
            break;
    }
    return route;
}

}  // namespace

// Declares what the tests may expect of the service, then builds the working parts in order of
// need: a reset fake, the signed-in credential, the driver on top of it and the pushback helper.
// Faults are cleared before the sign-in, so that its requests cannot meet a rule left by an
// earlier side.
OneDriveSide::OneDriveSide() {
    strService = "onedrive";
    bNormalisesNames = true;
    bCaseInsensitive = true;
    // Characters and names that the service keeps for itself.
    refusedNames = {{"a?b", kNameRefused},
                    {"a\"b", kNameRefused},
                    {"bad\xFFname", kNameRefused},
                    {"a:b", kNameRefused},
                    {"CON", kNameRefused}};
    existingFolder = Refuses17;
    bConditionalMoves = true;
    iMissingParentOnFolder = kServiceMessage;
    iMissingParentOnPut = 2;
    iRootDeleteAnswer = kServiceMessage;
    i64ChunkSize = OneDrive::i64ChunkSize;
    bDownloads = true;
    bVerifiedDownloads = true;
    FakeService& fake = OneDriveFake();
    fake.Control("onedrive/reset", "{\"now\": " + std::to_string(kFakeNow) + "}");
    // A personal drive as the service now answers for one: QuickXorHash is the only hash.
    fake.Control("onedrive/drive", R"({"sha1Hash": false})");
    fake.ClearFaults();
    app.WritePlatformJson("{}");
    upOauth = SignInToOneDriveFake(fake, app.EtcPath(), scratch / "login.oauth");
    upFs = std::make_unique<OneDrive>(*upOauth, work.Path());
    bThrottles = true;
    bRefusesTokensEarly = true;
    bMeets503Empty = true;
    // bThrottleNamesNoWait keeps its default of false here, so a throttling reply carries the wait
    // that the test asks for.
    upPushback = std::make_unique<ServicePushback>(
        fake, clock,
        ServicePushback::Service{"onedrive", "/common/oauth2/v2.0/token", OneDriveRoute, Json()});
}

OneDriveSide::~OneDriveSide() {
    // The driver goes first because it was built on the credential that upOauth owns.
    upFs.reset();
    upOauth.reset();
}

FileSystem& OneDriveSide::Fs() {
    return *upFs;
}

std::string OneDriveSide::Fetch(const std::string& id) {
    return FetchThrough(*upFs, id);
}

void OneDriveSide::UseSmallPages() {
    // iSmallPageSize tells the tests what page_size tells the fake, so the two numbers must stay
    // equal.
    iSmallPageSize = 7;
    OneDriveFake().Control("onedrive/paging", R"({"page_size": 7})");
}

std::string OneDriveSide::OtherFolder(const std::string& parentID, const std::string& name) {
    Json body;
    body.AddObject("name", name).AddObject("parent", parentID).AddObject("type", "folder");
    return OneDriveControl("onedrive/create", body)["id"].ToString();
}

std::string OneDriveSide::OtherPut(const std::string& parentID, const std::string& name,
                                   const std::string& content, int64_t modifiedTime) {
    Json body;
    body.AddObject("name", name).AddObject("parent", parentID).AddObject("content", content);
    // Zero means that no time was given: the field is left out and the choice falls to the fake.
    if (modifiedTime != 0) body.AddObject("modified", TimeToString(modifiedTime));
    return OneDriveControl("onedrive/create", body)["id"].ToString();
}

// Sends all entries in one request, where Side::OtherSeed makes one OtherPut for each. Numbers are
// padded to five digits, so prefix "f" with n = 12 gives "f00012", and the names sort in number
// order up to 99999.
void OneDriveSide::OtherSeed(const std::string& parentID, const std::string& prefix, int count) {
    Json items(Json::Array);
    for (int n = 0; n < count; ++n) {
        char number[16];
        std::snprintf(number, sizeof(number), "%05d", n);
        Json item;
        item.AddObject("name", prefix + number).AddObject("parent", parentID);
        item.AddObject("content", "s");
        items.ArrayAdd(item);
    }
    Json body;
    body.AddObject("items", items);
    OneDriveControl("onedrive/create", body);
}

void OneDriveSide::OtherEdit(const std::string& id, const std::string& content,
                             int64_t modifiedTime) {
    Json body;
    body.AddObject("id", id).AddObject("content", content);
    if (modifiedTime != 0) body.AddObject("modified", TimeToString(modifiedTime));
    OneDriveControl("onedrive/edit", body);
}

// The rename is sent in any case and comes first, so an entry that also changes folder has its new
// name in the old folder for a moment. An empty newParentID leaves it where it is. The id outlasts
// both steps, which is why the one passed in is returned.
std::string OneDriveSide::OtherMove(const std::string& id, const std::string& newName,
                                    const std::string& newParentID) {
    Json rename;
    rename.AddObject("id", id).AddObject("name", newName);
    OneDriveControl("onedrive/rename", rename);
    if (!newParentID.empty()) {
        Json move;
        move.AddObject("id", id).AddObject("parent", newParentID);
        OneDriveControl("onedrive/move", move);
    }
    return id;
}

void OneDriveSide::OtherDelete(const std::string& id) {
    Json body;
    body.AddObject("id", id);
    OneDriveControl("onedrive/delete", body);
}

void OneDriveSide::ExpireCursors() {
    OneDriveFake().Control("onedrive/delta", R"({"expire": true})");
}

void OneDriveSide::CutDownloadOnce(const std::string& id, int64_t afterBytes) {
    Json rule = ContentRule(id, 1);
    rule.AddObject("drop_after", static_cast<long>(afterBytes));
    OneDriveFake().AddFault(rule.ToJsonString(false));
}

void OneDriveSide::CutDownloadForGood(const std::string& id, int64_t afterBytes) {
    // The one-time cut is set before the lasting failure, so that the first transfer still
    // delivers its afterBytes bytes and the refusals start with the next request.
    CutDownloadOnce(id, afterBytes);
    // Every request that would take the transfer up again meets a failing service.
    Json failing = ContentRule(id, -1);
    failing.AddObject("code", "serviceNotAvailable").AddObject("status", 503);
    OneDriveControl("onedrive/fault", failing);
}

void OneDriveSide::SwapDownloadBody(const std::string& id, const std::string& body) {
    Json rule = ContentRule(id, 1);
    // The reply reports success, so the status does not show that the content was replaced. The
    // rule holds for one request, and a repeated download gets the stored content.
    rule.AddObject("status", 200).AddObject("body", body);
    OneDriveFake().AddFault(rule.ToJsonString(false));
}
