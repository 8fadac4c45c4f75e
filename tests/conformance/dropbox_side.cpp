// The Dropbox driver against its fake, as one side of the storage contract. Ids are the
// entries' lower-case paths, so the fake's controls take them as paths.

#include <cstdio>
#include <memory>

#include "base/json.h"
#include "base/paths.h"
#include "dropbox/dropbox.h"
#include "dropbox/dropbox_api_arg.h"
#include "dropbox/dropbox_oauth.h"
#include "dropbox_credential.h"
#include "dropbox_sign_in.h"
#include "fake_service.h"
#include "net/file_media.h"
#include "service_pushback.h"
#include "storage_sides.h"

namespace {

constexpr long kFakeNow = 1750000000;
constexpr const char* kDownloadRoute = "/content/2/files/download";

// One fake for the whole run; each side starts it afresh with a reset.
FakeService& DropboxFake() {
    static std::unique_ptr<FakeService> fake = StartDropboxFake();
    return *fake;
}

Json DropboxControl(const std::string& name, const Json& body) {
    return DropboxFake().Control(name, body.ToJsonString(false));
}

std::string ChildPath(const std::string& parentID, const std::string& name) {
    return (parentID == "/" ? "" : parentID) + "/" + name;
}

// A rule of the fake's fault table for downloads of `id`, answered `times` times. The
// route is the same for every file: the argument header, as the driver writes it, tells
// them apart.
Json DownloadRule(const std::string& id, int times) {
    Json arg;
    arg.AddObject("path", id);
    Json header;
    header.AddObject("Dropbox-API-Arg", HeaderSafeJson(arg.ToJsonString(false)));
    Json rule;
    rule.AddObject("path", kDownloadRoute).AddObject("header", header);
    rule.AddObject("times", times);
    return rule;
}

FakeRoute DropboxRoute(Side::Call call) {
    FakeRoute route;
    switch (call) {
        case Side::Call::Listing:
            route.strPath = "/2/files/list_folder";
            break;
        case Side::Call::Download:
            route.strPath = kDownloadRoute;
            break;
        case Side::Call::Upload:
            route.strPath = "/content/2/files/upload";
            break;
        case Side::Call::Delete:
            route.strPath = "/2/files/delete_v2";
            break;
        case Side::Call::Move:
            route.strPath = "/2/files/move_v2";
            break;
    }
    return route;
}

}  // namespace

DropboxSide::DropboxSide() {
    strService = "dropbox";
    bNormalisesNames = true;
    bCaseInsensitive = true;
    // Names travel as JSON text, which bytes that are not UTF-8 cannot be.
    refusedNames = {{"bad\xFFname", kNameRefused}};
    existingFolder = Refuses17;
    // Every write makes the folders missing above its path.
    iMissingParentOnFolder = kMakesParent;
    iMissingParentOnPut = kMakesParent;
    iMissingParentOnMove = kMakesParent;
    bIDsChangeWithMove = true;
    iRootDeleteAnswer = kServiceMessage;
    i64ChunkSize = Dropbox::i64ChunkSize;
    bDownloads = true;
    bVerifiedDownloads = true;
    FakeService& fake = DropboxFake();
    fake.Control("dropbox/reset", "{\"now\": " + std::to_string(kFakeNow) + "}");
    fake.ClearFaults();
    app.WritePlatformJson("{}");
    upOauth = SignInToDropboxFake(fake, app.EtcPath(), scratch / "login.oauth");
    upFs = std::make_unique<Dropbox>(*upOauth, work.Path());
    bThrottles = true;
    bRefusesTokensEarly = true;
    bMeets503Empty = true;
    bMoveNeedsSpace = true;
    Json reason;
    reason.AddObject("reason", "too_many_requests");
    upPushback = std::make_unique<ServicePushback>(
        fake, clock, ServicePushback::Service{"dropbox", "/oauth2/token", DropboxRoute, reason});
}

DropboxSide::~DropboxSide() {
    upFs.reset();
    upOauth.reset();
}

FileSystem& DropboxSide::Fs() {
    return *upFs;
}

std::string DropboxSide::Fetch(const std::string& id) {
    return FetchThrough(*upFs, id);
}

void DropboxSide::UseSmallPages() {
    iSmallPageSize = 7;
    DropboxFake().Control("dropbox/paging", R"({"page_size": 7})");
}

std::string DropboxSide::OtherFolder(const std::string& parentID, const std::string& name) {
    Json body;
    body.AddObject("path", ChildPath(parentID, name)).AddObject("type", "folder");
    return DropboxControl("dropbox/create", body)["path_lower"].ToString();
}

std::string DropboxSide::OtherPut(const std::string& parentID, const std::string& name,
                                  const std::string& content, int64_t modifiedTime) {
    Json body;
    body.AddObject("path", ChildPath(parentID, name)).AddObject("content", content);
    if (modifiedTime != 0) body.AddObject("client_modified", static_cast<long>(modifiedTime));
    return DropboxControl("dropbox/create", body)["path_lower"].ToString();
}

void DropboxSide::OtherSeed(const std::string& parentID, const std::string& prefix, int count) {
    Json body;
    body.AddObject("path", ChildPath(parentID, prefix)).AddObject("count", count);
    body.AddObject("content", "s");
    DropboxControl("dropbox/create", body);
}

void DropboxSide::OtherEdit(const std::string& id, const std::string& content,
                            int64_t modifiedTime) {
    Json body;
    body.AddObject("path", id).AddObject("content", content);
    if (modifiedTime != 0) body.AddObject("client_modified", static_cast<long>(modifiedTime));
    DropboxControl("dropbox/edit", body);
}

std::string DropboxSide::OtherMove(const std::string& id, const std::string& newName,
                                   const std::string& newParentID) {
    const std::string parent = newParentID.empty() ? Dirname(id) : newParentID;
    Json body;
    body.AddObject("from", id).AddObject("to", ChildPath(parent, newName));
    return DropboxControl("dropbox/move", body)["path_lower"].ToString();
}

void DropboxSide::OtherDelete(const std::string& id) {
    Json body;
    body.AddObject("path", id);
    DropboxControl("dropbox/delete", body);
}

void DropboxSide::ExpireCursors() {
    DropboxFake().Control("dropbox/reset_cursors");
}

void DropboxSide::CutDownloadOnce(const std::string& id, int64_t afterBytes) {
    Json rule = DownloadRule(id, 1);
    rule.AddObject("drop_after", static_cast<long>(afterBytes));
    DropboxFake().AddFault(rule.ToJsonString(false));
}

void DropboxSide::CutDownloadForGood(const std::string& id, int64_t afterBytes) {
    CutDownloadOnce(id, afterBytes);
    // Every request that would take the transfer up again meets a failing service.
    Json failing = DownloadRule(id, -1);
    failing.AddObject("status", 503).AddObject("text", "Service Unavailable");
    DropboxControl("dropbox/fault", failing);
}

void DropboxSide::SwapDownloadBody(const std::string& id, const std::string& body) {
    Json rule = DownloadRule(id, 1);
    rule.AddObject("status", 200).AddObject("body", body);
    DropboxFake().AddFault(rule.ToJsonString(false));
}

void DropboxSide::FillQuota() {
    Json space;
    space.AddObject("used", 2147483648L).AddObject("allocated", 2147483648L);
    DropboxControl("dropbox/space", space);
    // A move onto a full account: the target cannot be written (RelocationError "to",
    // WriteError "insufficient_space").
    Json to;
    to.AddObject(".tag", "insufficient_space");
    Json error;
    error.AddObject(".tag", "to").AddObject("to", to);
    Json rule;
    rule.AddObject("path", "/2/files/move_v2").AddObject("times", -1);
    rule.AddObject("summary", "to/insufficient_space/").AddObject("error", error);
    DropboxControl("dropbox/fault", rule);
}
