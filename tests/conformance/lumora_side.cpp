// The Lumora driver against the device fake, as one side of the storage contract: a direct
// connection over HTTPS whose self-signed key the credential pins on first use. Ids are the
// uids the device issues; another client's changes go through the fake's store controls.

#include <memory>

#include "base/json.h"
#include "fake_service.h"
#include "lumora/lumora.h"
#include "lumora/lumora_auth.h"
#include "lumora_credential.h"
#include "storage_sides.h"
#include "test_pki.h"

namespace {

constexpr long kFakeNow = 1750000000;

// One device for the whole run, with the certificate it keeps; each side empties its store.
FakeService& LumoraFake() {
    static TestPki pki;
    static std::unique_ptr<FakeService> fake = StartLumoraFake(pki);
    return *fake;
}

Json LumoraControl(const std::string& name, const Json& body) {
    return LumoraFake().Control("lumora/" + name, body.ToJsonString(false));
}

// A rule of the fault table for the downloads of `id`, applied `times` times.
Json DownloadRule(const std::string& id, int times) {
    Json query;
    query.AddObject("act", "download").AddObject("uid", id);
    Json rule;
    rule.AddObject("method", "GET").AddObject("path", Lumora::kServicePath);
    rule.AddObject("query", query).AddObject("times", times);
    return rule;
}

}  // namespace

LumoraSide::LumoraSide() {
    strService = "lumora";
    // Names are kept as given and compared without case within a folder.
    bCaseInsensitive = true;
    // Bytes that are no text, and a name that would be a path on the device.
    refusedNames = {{"bad\xFFname", kServiceMessage}, {"a/b", kServiceMessage}};
    // The device refuses it with the code of any bad parameter: its message names the cause.
    iMoveIntoItselfAnswer = kServiceMessage;
    // "create_folder" refuses a taken name (5008); the engine answers 17 by listing again.
    existingFolder = Refuses17;
    // The device refuses a parent it never issued or one that is deleted.
    iMissingParentOnFolder = kServiceMessage;
    iMissingParentOnPut = kServiceMessage;
    iMissingParentOnMove = kServiceMessage;
    bRefusesUnknownID = true;
    iRootDeleteAnswer = kServiceMessage;
    i64ChunkSize = Lumora::i64ChunkSize;
    bNumericCursor = true;
    bDownloads = true;
    bVerifiedDownloads = true;
    FakeService& fake = LumoraFake();
    LumoraControl("reset", Json().AddObject("now", kFakeNow));
    fake.ClearFaults();
    app.WritePlatformJson("{}");
    upAuth = SignInToLumoraFake(fake, scratch / "login.oauth");
    upFs = std::make_unique<Lumora>(*upAuth, work.Path());
}

LumoraSide::~LumoraSide() {
    upFs.reset();
    upAuth.reset();
}

FileSystem& LumoraSide::Fs() {
    return *upFs;
}

std::string LumoraSide::Fetch(const std::string& id) {
    return FetchThrough(*upFs, id);
}

void LumoraSide::UseSmallPages() {
    iSmallPageSize = 7;
    LumoraControl("paging", Json().AddObject("page_size", 7));
}

std::string LumoraSide::OtherFolder(const std::string& parentID, const std::string& name) {
    Json body;
    body.AddObject("parent", parentID).AddObject("name", name).AddObject("type", "folder");
    return LumoraControl("create", body)["uid"].ToString();
}

std::string LumoraSide::OtherPut(const std::string& parentID, const std::string& name,
                                 const std::string& content, int64_t modifiedTime) {
    Json body;
    body.AddObject("parent", parentID).AddObject("name", name).AddObject("content", content);
    if (modifiedTime != 0) body.AddObject("modifiedtime", static_cast<long>(modifiedTime));
    return LumoraControl("create", body)["uid"].ToString();
}

void LumoraSide::OtherSeed(const std::string& parentID, const std::string& prefix, int count) {
    Json body;
    body.AddObject("parent", parentID).AddObject("name", prefix).AddObject("count", count);
    body.AddObject("content", "s");
    LumoraControl("create", body);
}

void LumoraSide::OtherEdit(const std::string& id, const std::string& content,
                           int64_t modifiedTime) {
    Json body;
    body.AddObject("uid", id).AddObject("content", content);
    if (modifiedTime != 0) body.AddObject("modifiedtime", static_cast<long>(modifiedTime));
    LumoraControl("edit", body);
}

std::string LumoraSide::OtherMove(const std::string& id, const std::string& newName,
                                  const std::string& newParentID) {
    Json body;
    body.AddObject("uid", id).AddObject("name", newName);
    if (!newParentID.empty()) body.AddObject("parent", newParentID);
    return LumoraControl("move", body)["uid"].ToString();
}

void LumoraSide::OtherDelete(const std::string& id) {
    LumoraControl("remove", Json().AddObject("uid", id));
}

void LumoraSide::ExpireCursors() {
    LumoraControl("expire", Json());
}

void LumoraSide::CutDownloadOnce(const std::string& id, int64_t afterBytes) {
    Json rule = DownloadRule(id, 1);
    rule.AddObject("drop_after", static_cast<long>(afterBytes));
    LumoraFake().AddFault(rule.ToJsonString(false));
}

void LumoraSide::CutDownloadForGood(const std::string& id, int64_t afterBytes) {
    CutDownloadOnce(id, afterBytes);
    // Every request that would take the transfer up again meets a failing device.
    Json failing = DownloadRule(id, -1);
    failing.AddObject("status", 503).AddObject("body", "Service Unavailable");
    LumoraFake().AddFault(failing.ToJsonString(false));
}

void LumoraSide::SwapDownloadBody(const std::string& id, const std::string& body) {
    Json rule = DownloadRule(id, 1);
    rule.AddObject("status", 200).AddObject("body", body);
    LumoraFake().AddFault(rule.ToJsonString(false));
}
