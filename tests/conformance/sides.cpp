/*
 * Puts three kinds of store behind the one interface of the storage contract: one in memory, a
 * local folder, and the Google Drive driver talking to a fake service. A test works through Fs()
 * and Fetch(), while the methods starting with "Other" change the same store without going through
 * the driver's usual calls, as a second client would. The constructors set the flags and error
 * codes that tell the tests which behaviour to expect. Side itself supplies fallbacks that throw
 * when a side declares an ability it has not provided. Drive sides share one fake, so their
 * constructor resets it before signing in.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/json.h"
#include "base/timetext.h"
#include "drive_sign_in.h"
#include "fake_service.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_drive_oauth.h"
#include "memory_file_system.h"
#include "net/file_media.h"
#include "service_pushback.h"
#include "storage/local_fs.h"
#include "storage_sides.h"

namespace {

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One fake for the whole run; each side starts it afresh with a reset.
FakeService& DriveFake() {
    static std::unique_ptr<FakeService> fake = StartDriveFake();
    return *fake;
}

std::string Numbered(const std::string& prefix, int n) {
    char number[16];
    // Five digits keep the names in number order: 2 gives "00002" and 10 gives "00010".
    std::snprintf(number, sizeof(number), "%05d", n);
    return prefix + number;
}

}  // namespace

std::string FetchThrough(FileSystem& fs, const std::string& id) {
    File_Media media;
    fs.GetFile(media, id);
    // Closed before it is read back, because bytes still held in a write buffer would be missing
    // from the result. An error thrown by GetFile passes through to the test.
    media.CloseFile();
    return ReadFile(media.GetFilePath());
}

// Zero means that no time was given and leaves the file's own. Otherwise access and modification
// time are both set to the whole second, and a failure is thrown with the system's error code.
void SetModifiedTime(const std::string& path, int64_t modifiedTime) {
    if (modifiedTime == 0) return;
    struct timeval times[2] = {{static_cast<time_t>(modifiedTime), 0},
                               {static_cast<time_t>(modifiedTime), 0}};
    if (utimes(path.c_str(), times) != 0) throw std::system_error(errno, std::system_category());
}

void Side::OtherSeed(const std::string& parentID, const std::string& prefix, int count) {
    for (int n = 0; n < count; ++n) OtherPut(parentID, Numbered(prefix, n), "s", 0);
}

namespace {

[[noreturn]] void NoDownloadFaults() {
    throw std::logic_error("the side declares bDownloads but cannot break a download");
}

}  // namespace

// Defined here because destroying upPushback needs the complete ServicePushback, whose header in
// turn needs Side to be defined first.
Side::Side() = default;
Side::~Side() = default;

namespace {

[[noreturn]] void NoPushback(const char* declaration) {
    throw std::logic_error(std::string("the side declares ") + declaration +
                           " but cannot make its service push back");
}

}  // namespace

// This and the next four methods hand over to upPushback, which a side's constructor fills in if
// its service can push back. Without it they throw a logic_error naming the flag that was wrongly
// declared, so a mistake in a side is not taken for an error of the driver.
double Side::ThrottleNext(Call call, RetryAfterForm form, int seconds) {
    if (!upPushback) NoPushback("bThrottles");
    return upPushback->ThrottleNext(call, form, seconds);
}

std::vector<double> Side::TriesOf(Call call) {
    if (!upPushback) NoPushback("bThrottles");
    return upPushback->TriesOf(call);
}

void Side::RefuseCurrentToken() {
    if (!upPushback) NoPushback("bRefusesTokensEarly");
    upPushback->RefuseCurrentToken();
}

int Side::Renewals() {
    if (!upPushback) NoPushback("bRefusesTokensEarly");
    return upPushback->Renewals();
}

void Side::FailWith503Empty(Call call) {
    if (!upPushback) NoPushback("bMeets503Empty");
    upPushback->FailWith503Empty(call);
}

void Side::FillQuota() {
    // ServicePushback has no counterpart for this, so a side that declares bMoveNeedsSpace must
    // override the method.
    NoPushback("bMoveNeedsSpace");
}

void Side::ClearPushback() {
    // Does nothing for a side without pushback, so it can be called after a test on any side.
    if (upPushback) upPushback->Clear();
}

void Side::CutDownloadOnce(const std::string&, int64_t) {
    NoDownloadFaults();
}

void Side::CutDownloadForGood(const std::string&, int64_t) {
    NoDownloadFaults();
}

void Side::SwapDownloadBody(const std::string&, const std::string&) {
    NoDownloadFaults();
}

MemorySide::MemorySide() : upFs(std::make_unique<MemoryFileSystem>()) {
    upFs->strWorkDir = work.Path();
    bDownloads = true;
    bResumesDownloads = false;
    iRootDeleteAnswer = EPERM;
    refusedNames = {{"a/b", 22}};
    // The store checks a name where an entry is made, not where one is renamed.
    bMovesCheckNames = false;
}
MemorySide::~MemorySide() = default;

MemorySideWithoutFeed::MemorySideWithoutFeed() {
    bHasFeed = false;
    // The flag tells the tests and this tells the store; the two must agree.
    Store().bSupportChange = false;
}

FileSystem& MemorySide::Fs() {
    return *upFs;
}

std::string MemorySide::Fetch(const std::string& id) {
    return FetchThrough(*upFs, id);
}

void MemorySide::UseSmallPages() {
    iSmallPageSize = 7;
    upFs->iPageSize = 7;
}

std::string MemorySide::OtherFolder(const std::string& parentID, const std::string& name) {
    return upFs->AddFolder(name, parentID);
}

std::string MemorySide::OtherPut(const std::string& parentID, const std::string& name,
                                 const std::string& content, int64_t modifiedTime) {
    return upFs->AddFile(name, parentID, content, modifiedTime);
}

void MemorySide::OtherEdit(const std::string& id, const std::string& content,
                           int64_t modifiedTime) {
    upFs->EditFile(id, content, modifiedTime);
}

std::string MemorySide::OtherMove(const std::string& id, const std::string& newName,
                                  const std::string& newParentID) {
    return upFs->MoveFile(id, newName, newParentID)->GetID();
}

void MemorySide::OtherDelete(const std::string& id) {
    upFs->Delete(id);
}

void MemorySide::ExpireCursors() {
    // The bound lies one past the newest change, so that a cursor standing at that change expires
    // too: with LastSeq() at 8 it is 9.
    upFs->ExpireCursorsBefore(upFs->LastSeq() + 1);
}

// The byte count is ignored: the fault shortens the body by the store's own measure. It is tied to
// GetFile and this id, so other files still download whole.
void MemorySide::CutDownloadForGood(const std::string& id, int64_t) {
    MemoryFileSystem::Fault fault;
    fault.strOp = "GetFile";
    fault.strKey = id;
    fault.kind = MemoryFileSystem::Fault::ShortBody;
    upFs->AddFault(fault);
}

LocalSide::LocalSide() : upFs(std::make_unique<LocalFS>(root.Path())) {
    // Names that other systems sharing the folder cannot hold, names that would leave the
    // parent, and one byte past what the file system holds.
    refusedNames = {{"a?b", 22}, {"a\"b", 22}, {"a:b", 22}, {"a<b", 22},
                    {"a>b", 22}, {"a|b", 22},  {"a*b", 22}, {"a\\b", 22},
                    {"a/b", 22}, {".", 22},    {"..", 22},  {std::string(256, 'n'), 36}};
    bCursorFeed = false;
    // An id is the path below the root, so moving "/a/x" into "/b" turns it into "/b/x".
    bIDsChangeWithMove = true;
    // A rename takes any name the file system holds: names are checked where entries are
    // made.
    bMovesCheckNames = false;
}
LocalSide::~LocalSide() = default;

FileSystem& LocalSide::Fs() {
    return *upFs;
}

// Reads through the callback that feeds uploads instead of opening GetFilePath() as FetchThrough
// does. Each call yields at most 65536 bytes and zero ends the loop, so 150000 bytes can arrive as
// 65536, 65536 and 18928.
std::string LocalSide::Fetch(const std::string& id) {
    File_Media media;
    upFs->GetFile(media, id);
    std::string content;
    char buffer[65536];
    while (size_t count = File_Media::Upload_Callback(buffer, 1, sizeof(buffer), &media)) {
        content.append(buffer, count);
    }
    return content;
}

// An empty id and "/" both mean the root. Any other id starts with a slash and is simply appended,
// which ChildID ensures.
std::string LocalSide::PathOf(const std::string& id) const {
    return id.empty() || id == "/" ? root.Path() : root.Path() + id;
}

namespace {

std::string ChildID(const std::string& parentID, const std::string& name) {
    return (parentID.empty() || parentID == "/" ? "" : parentID) + "/" + name;
}

void WriteFile(const std::string& path, const std::string& content, int64_t modifiedTime) {
    // The stream is a temporary and closes at the end of this statement. The time has to be set
    // after that, since a later flush would replace it with the current time.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    SetModifiedTime(path, modifiedTime);
}

}  // namespace

std::string LocalSide::OtherFolder(const std::string& parentID, const std::string& name) {
    const std::string id = ChildID(parentID, name);
    std::filesystem::create_directory(PathOf(id));
    return id;
}

std::string LocalSide::OtherPut(const std::string& parentID, const std::string& name,
                                const std::string& content, int64_t modifiedTime) {
    const std::string id = ChildID(parentID, name);
    WriteFile(PathOf(id), content, modifiedTime);
    return id;
}

void LocalSide::OtherEdit(const std::string& id, const std::string& content, int64_t modifiedTime) {
    WriteFile(PathOf(id), content, modifiedTime);
}

// With no new parent the folder is taken from the id: "/x" has the parent "/", which ChildID
// treats as the root, so the name "y" gives "/y" and not "//y". The entry's old id is dead
// afterwards, and callers must go on with the returned one.
std::string LocalSide::OtherMove(const std::string& id, const std::string& newName,
                                 const std::string& newParentID) {
    const std::string parent =
        newParentID.empty() ? std::filesystem::path(id).parent_path().string() : newParentID;
    const std::string moved = ChildID(parent, newName);
    std::filesystem::rename(PathOf(id), PathOf(moved));
    return moved;
}

void LocalSide::OtherDelete(const std::string& id) {
    // Takes a folder with all it holds, and a path that is already gone raises no error.
    std::filesystem::remove_all(PathOf(id));
}

namespace {

// Listing needs the exact path, because a request for one file only adds a segment to it. Download
// also asks for alt=media, since reading a file's metadata uses the same path. Delete and Move
// give the same route, so a rule aimed at one also meets the other, and TriesOf() counts both.
FakeRoute DriveRoute(Side::Call call) {
    FakeRoute route;
    switch (call) {
        case Side::Call::Listing:
            route.strMethod = "GET";
            route.strPath = "/drive/v3/files";
            break;
        case Side::Call::Download:
            route.strMethod = "GET";
            route.strPathRegex = "^/drive/v3/files/[^/]+$";
            route.query = {{"alt", "media"}};
            break;
        case Side::Call::Upload:
            route.strMethod = "POST";
            route.strPath = "/upload/drive/v3/files";
            break;
        // A delete moves the entry into the trash: an update, as a move is.
        case Side::Call::Delete:
        case Side::Call::Move:
            route.strMethod = "PATCH";
            route.strPathRegex = "^/drive/v3/files/[^/]+$";
            break;
    }
    return route;
}

}  // namespace

DriveSide::DriveSide() {
    strService = "googledrive";
    // Names travel as JSON text, which bytes that are not UTF-8 cannot be.
    refusedNames = {{"bad\xFFname", kNameRefused}};
    bDuplicateNames = true;
    existingFolder = MakesSecond;
    iMissingParentOnFolder = kServiceMessage;
    iMissingParentOnPut = kServiceMessage;
    iMissingParentOnMove = kServiceMessage;
    iRootDeleteAnswer = kServiceMessage;
    i64ChunkSize = GoogleDrive::i64ChunkSize;
    bDownloads = true;
    bVerifiedDownloads = true;
    FakeService& fake = DriveFake();
    fake.Control("drive/reset");
    // Takes back a time that ThrottleNext() of an earlier side may have set on the shared fake.
    fake.Control("drive/clock", R"({"now": null})");
    fake.ClearFaults();
    app.WritePlatformJson("{}");
    upOauth = SignInToDriveFake(fake, app.EtcPath(), scratch / "login.oauth");
    upFs = std::make_unique<GoogleDrive>(*upOauth, work.Path(), false);
    bThrottles = true;
    bRefusesTokensEarly = true;
    bMeets503Empty = true;
    upPushback = std::make_unique<ServicePushback>(
        fake, clock, ServicePushback::Service{"drive", "/o/oauth2/token", DriveRoute, Json()});
}

DriveSide::~DriveSide() {
    // The driver was built on the credential, so it has to be gone before the credential is.
    upFs.reset();
    upOauth.reset();
}

FileSystem& DriveSide::Fs() {
    return *upFs;
}

FakeService& DriveSide::Fake() {
    return DriveFake();
}

std::string DriveSide::Fetch(const std::string& id) {
    return FetchThrough(*upFs, id);
}

void DriveSide::UseSmallPages() {
    iSmallPageSize = 7;
    DriveFake().Control("drive/paging", R"({"page_size": 7})");
}

namespace {

Json DriveControl(const std::string& name, Json body) {
    return DriveFake().Control(name, body.ToJsonString(false));
}

}  // namespace

std::string DriveSide::OtherFolder(const std::string& parentID, const std::string& name) {
    Json body;
    body.AddObject("name", name).AddObject("parent", parentID).AddObject("type", "folder");
    return DriveControl("drive/create", body)["id"].ToString();
}

std::string DriveSide::OtherPut(const std::string& parentID, const std::string& name,
                                const std::string& content, int64_t modifiedTime) {
    Json body;
    body.AddObject("name", name).AddObject("parent", parentID).AddObject("content", content);
    if (modifiedTime != 0) body.AddObject("modifiedTime", TimeToString(modifiedTime));
    return DriveControl("drive/create", body)["id"].ToString();
}

void DriveSide::OtherSeed(const std::string& parentID, const std::string& prefix, int count) {
    Json body;
    // The fake does the numbering itself from the prefix and the count, so one request is enough.
    body.AddObject("name", prefix).AddObject("parent", parentID).AddObject("count", count);
    body.AddObject("content", "s");
    DriveControl("drive/create", body);
}

void DriveSide::OtherEdit(const std::string& id, const std::string& content, int64_t modifiedTime) {
    Json body;
    body.AddObject("id", id).AddObject("content", content);
    if (modifiedTime != 0) body.AddObject("modifiedTime", TimeToString(modifiedTime));
    DriveControl("drive/edit", body);
}

// Renames first and changes the folder in a second request, if one is given. The new folder is
// sent as a list of one. Drive ids do not depend on name or place, so the id stays valid.
std::string DriveSide::OtherMove(const std::string& id, const std::string& newName,
                                 const std::string& newParentID) {
    Json rename;
    rename.AddObject("id", id).AddObject("name", newName);
    DriveControl("drive/rename", rename);
    if (!newParentID.empty()) {
        Json move;
        Json parents(Json::Array);
        parents.ArrayAdd(newParentID);
        move.AddObject("id", id).AddObject("parents", parents);
        DriveControl("drive/move", move);
    }
    return id;
}

void DriveSide::OtherDelete(const std::string& id) {
    Json body;
    body.AddObject("id", id);
    DriveControl("drive/delete", body);
}

void DriveSide::ExpireCursors() {
    DriveControl("drive/retire", Json());
}

namespace {

// A rule of the fake's fault table for media requests of `id`, answered `times` times.
Json MediaRule(const std::string& id, int times) {
    Json query;
    // Without this condition the rule would also catch metadata requests for the file, which share
    // the path, and the driver would fail before any content was sent.
    query.AddObject("alt", "media");
    Json rule;
    rule.AddObject("method", "GET").AddObject("path", "/drive/v3/files/" + id);
    rule.AddObject("query", query).AddObject("times", times);
    return rule;
}

}  // namespace

void DriveSide::CutDownloadOnce(const std::string& id, int64_t afterBytes) {
    Json rule = MediaRule(id, 1);
    rule.AddObject("drop_after", static_cast<long>(afterBytes));
    DriveFake().AddFault(rule.ToJsonString(false));
}

void DriveSide::CutDownloadForGood(const std::string& id, int64_t afterBytes) {
    // The cut is good for one request and is set first, so that the transfer gets going and breaks
    // off before the lasting failure takes over.
    CutDownloadOnce(id, afterBytes);
    // Every request that would take the transfer up again meets a failing service.
    Json failing = MediaRule(id, -1);
    failing.AddObject("reason", "backendError");
    DriveControl("drive/fault", failing);
}

void DriveSide::SwapDownloadBody(const std::string& id, const std::string& body) {
    Json rule = MediaRule(id, 1);
    // Status 200 makes the replaced content look like a good reply, and one use leaves later
    // downloads unchanged.
    rule.AddObject("status", 200).AddObject("body", body);
    DriveFake().AddFault(rule.ToJsonString(false));
}
