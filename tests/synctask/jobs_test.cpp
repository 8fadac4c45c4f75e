// Upload and download jobs: how each failure is weighed and recorded.

#include <cerrno>

#include "engine_fixture.h"
#include "index/path_rules.h"

namespace {

using Fault = MemoryFileSystem::Fault;

// Runs single transfers of /f against injected faults and checks what each leaves behind: failure
// weight, task error, event-log row and re-index request. A JobCase pairs a fault with these
// expected results; its arm function changes the remote side once the entry is in the index, then
// DecideAll queues the job and WaitIdle lets it finish before anything is checked. The separate
// tests cover an entry that vanishes during its download, a name that cannot be placed locally,
// and a task that is stopped before its job runs.
struct JobCase {
    const char* name;
    bool bUpload;
    // Called after the entry has been made and recorded, so the set-up itself cannot meet the
    // fault.
    std::function<void(EngineTest&)> arm;
    // The exact weight expected after one try: 3 makes the file count as failed at once, 1 leaves
    // room for retries, 0 means the try is not held against the file.
    int iWeight;
    int iTaskError;   // -1: none
    const char* row;  // the one event-log row's status; "" for none
    // Whether the failure must ask for a new remote listing; in the table only uploads with code
    // 17 or 33 do.
    bool bReIndex;
    std::string strMessage;
};

// Joins the prepared task and its helpers with GetParam, so one test body serves the whole table.
class JobTest : public EngineTest, public ::testing::WithParamInterface<JobCase> {};

// Key and hook keep their defaults; a case that needs a hook fills it in afterwards.
Fault On(const char* op, Fault::Kind kind, int code, const char* text = "fault") {
    Fault fault;
    fault.strOp = op;
    fault.kind = kind;
    fault.iCode = code;
    fault.strText = text;
    return fault;
}

// The fault is captured by value because the table keeps the function long after the argument is
// gone; the fixture exists only when the test calls it.
std::function<void(EngineTest&)> Arm(Fault fault) {
    return [fault](EngineTest& t) { t.Memory().AddFault(fault); };
}

// "content" has 7 bytes, so 7 free bytes let the upload through and 6 give weight 3 and
// REMOTE_NO_SPACE. The same code can count differently by direction: 13 weighs 3 for an upload but
// 1 for a download, and 28 blames the side being written to. A weight of 0 has two forms: aborted
// or exiting jobs leave no log row, while throttled or refused ones log a failure.
const JobCase kJobCases[] = {
    {"upload free space equal", true, [](EngineTest& t) { t.Memory().iTotalSpace = 7; }, 0, -1,
     "done", false, ""},
    {"upload free space one byte short", true, [](EngineTest& t) { t.Memory().iTotalSpace = 6; }, 3,
     SyncStatus::REMOTE_NO_SPACE, "failed", false, "No space"},
    {"upload 13", true, Arm(On("PutFile", Fault::System, 13)), 3, -1, "failed", false, "fault"},
    {"upload 17", true, Arm(On("PutFile", Fault::System, 17)), 1, -1, "failed", true, "fault"},
    {"upload 33", true, Arm(On("PutFile", Fault::System, 33)), 1, -1, "failed", true, "fault"},
    {"upload 11", true, Arm(On("PutFile", Fault::System, 11)), 1, -1, "failed", false, "fault"},
    {"upload aborted", true, Arm(On("PutFile", Fault::Http, 42)), 0, -1, "", false, ""},
    {"upload http 7", true, Arm(On("PutFile", Fault::Http, 7)), 1, -1, "failed", false, "fault"},
    {"upload exiting", true, Arm(On("PutFile", Fault::Plain, 0, "Program is exiting.")), 0, -1, "",
     false, ""},
    // A refused sign-in holds the task and does not weigh on the file.
    {"upload auth", true, Arm(On("PutFile", Fault::Auth, 0)), 0, SyncStatus::AUTH_FAILED, "failed",
     false, "fault"},
    // So does another device's key that is not the one its sign-in recorded.
    {"upload key changed", true, Arm(On("PutFile", Fault::KeyChanged, 0)), 0,
     SyncStatus::AUTH_FAILED, "failed", false, "key changed"},
    // A throttled try waits without weight; a refused name is set aside at once; none of
    // these is a clash that a listing could explain.
    {"upload throttled", true, Arm(On("PutFile", Fault::System, 16, "throttled")), 0, -1, "failed",
     false, "throttled"},
    {"upload refused name", true,
     Arm(On("PutFile", Fault::System, 84, "name not allowed by the service")), 3, -1, "failed",
     false, "name not allowed"},
    {"upload 22", true, Arm(On("PutFile", Fault::System, 22)), 1, -1, "failed", false, "fault"},
    {"upload 74", true, Arm(On("PutFile", Fault::System, 74)), 1, -1, "failed", false, "fault"},
    {"upload 116", true, Arm(On("PutFile", Fault::System, 116)), 1, -1, "failed", false, "fault"},
    {"upload 28 from the service", true, Arm(On("PutFile", Fault::System, 28, "not enough space")),
     3, SyncStatus::REMOTE_NO_SPACE, "failed", false, "not enough space"},
    {"download 28", false, Arm(On("GetFile", Fault::System, 28)), 3, SyncStatus::LOCAL_NO_SPACE,
     "failed", false, "fault"},
    {"download 13", false, Arm(On("GetFile", Fault::System, 13)), 1, -1, "failed", false, "fault"},
    {"download 17", false, Arm(On("GetFile", Fault::System, 17)), 1, -1, "failed", false, "fault"},
    {"download 33", false, Arm(On("GetFile", Fault::System, 33)), 1, -1, "failed", false, "fault"},
    {"download 11", false, Arm(On("GetFile", Fault::System, 11)), 1, -1, "failed", false, "fault"},
    {"download 2 of a live entry", false, Arm(On("GetFile", Fault::System, 2)), 0, -1, "failed",
     false, "fault"},
    {"download aborted", false, Arm(On("GetFile", Fault::Http, 42)), 0, -1, "", false, ""},
    {"download http 7", false, Arm(On("GetFile", Fault::Http, 7)), 1, -1, "failed", false, "fault"},
    {"download exiting", false, Arm(On("GetFile", Fault::Plain, 0, "Program is exiting.")), 0, -1,
     "", false, ""},
    {"download auth", false, Arm(On("GetFile", Fault::Auth, 0)), 0, SyncStatus::AUTH_FAILED,
     "failed", false, "fault"},
    {"download key changed", false, Arm(On("GetFile", Fault::KeyChanged, 0)), 0,
     SyncStatus::AUTH_FAILED, "failed", false, "key changed"},
    {"download throttled", false, Arm(On("GetFile", Fault::System, 16, "throttled")), 0, -1,
     "failed", false, "throttled"},
    {"download plain", false, Arm(On("GetFile", Fault::Plain, 0, "driver")), 1, -1, "failed", false,
     "driver"},
    {"download short body", false, Arm(On("GetFile", Fault::ShortBody, 0)), 1, -1, "failed", false,
     "Downloaded file does not match the remote entry."},
    {"download over a local name that appeared", false,
     [](EngineTest& t) {
         // The hook runs inside GetFile, after the decision found no local file, so the name
         // appears while the download is under way. Capturing the fixture by reference works
         // because the test waits for the job before it ends.
         Fault hook = On("GetFile", Fault::Hook, 0);
         hook.hook = [&t] { t.WriteLocal("/f", "mine"); };
         t.Memory().AddFault(hook);
     },
     1, -1, "failed", false, "File exists"},
};

}  // namespace

TEST_P(JobTest, FailuresAreWeighedAndRecorded) {
    const JobCase& c = GetParam();
    if (c.bUpload) {
        WriteLocal("/f", "content");
        RecordLocal("/f");
    } else {
        RecordRemote(RemoteFile("/f", "content"));
    }
    c.arm(*this);
    // Cleared after the set-up, so the flag found later comes from deciding or from the job, not
    // from recording the entry.
    T().bNewEvent = false;
    // The injected faults surface in the queued job, so deciding itself must raise nothing.
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    EXPECT_TRUE(T().bNewEvent);
    EXPECT_EQ(Weight("/f"), c.iWeight);
    for (auto status :
         {SyncStatus::REMOTE_NO_SPACE, SyncStatus::LOCAL_NO_SPACE, SyncStatus::AUTH_FAILED}) {
        // All three states are checked in each case, so an error set for the wrong side fails the
        // test as well.
        EXPECT_EQ(T().IsTaskError(status), c.iTaskError == status) << status;
    }
    EXPECT_EQ(static_cast<bool>(T().bReIndexRemote), c.bReIndex);
    std::vector<LogRow> rows = LogRows();
    if (std::string(c.row).empty()) {
        EXPECT_TRUE(rows.empty());
        // An aborted or exiting job has no row to look into, so the checks below do not apply.
        return;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].strStatus, c.row);
    EXPECT_EQ(rows[0].strEvent, c.bUpload ? "upload" : "download");
    // A substring is enough, since the logged text may carry more than the fault's own; an empty
    // expectation matches any message.
    EXPECT_NE(rows[0].strMessage.find(c.strMessage), std::string::npos) << rows[0].strMessage;
    // A failed download puts nothing in place.
    if (!c.bUpload && std::string(c.row) == "failed") {
        // Compared by content and not by absence, because in the case of the appearing name /f
        // does exist and holds "mine".
        EXPECT_NE(ReadLocal("/f"), "content");
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, JobTest, ::testing::ValuesIn(kJobCases), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c) {
        // Test names may hold only letters, digits and underscores: "upload http 7" becomes
        // "upload_http_7". Case names must therefore still differ after this replacement. The cast
        // keeps isalnum defined for negative char values.
        name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
});

TEST_F(EngineTest, DownloadOfAnEntryGoneRemotelyRecordsTheDeletionOnly) {
    const std::string id = RemoteFile("/f", "content");
    RecordRemote(id);
    MemoryFileSystem::Fault hook;
    hook.strOp = "GetFile";
    hook.kind = MemoryFileSystem::Fault::Hook;
    // The entry is deleted only once the download has begun, so the decision still saw it alive.
    // The table's "download 2 of a live entry" is the counterpart: there the entry still exists
    // and the failure is logged.
    hook.hook = [this, id] { memory.Delete(id); };
    memory.AddFault(hook);
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    EXPECT_TRUE(LogRows().empty());
    EXPECT_TRUE(T().mFailed.empty());
    EXPECT_FALSE(LocalExists("/f"));
    // Both outcomes count as recorded: the row is gone altogether, or it remains and is marked
    // deleted.
    EXPECT_TRUE(!HasRow("/f") || RowOf("/f")["R_DELETED"] == "1");
}

TEST_F(EngineTest, UnsupportedLocalNameFailsTheDownload) {
    // The index keeps such names under another path; a row whose path holds one anyway
    // cannot be placed.
    const std::string id = memory.AddFile("a:b", RemoteId("/"), "x", 1000);
    RecordRemote(id);
    // The key is changed together with the path so that the two agree; the row is found by its
    // remote id because its path is what changes.
    Db().BoundQuery("UPDATE file_table SET PATH='/a:b', PATH_KEY=? WHERE R_ID=?;",
                    {Make_Path_Key("/a:b"), id});
    // Called directly, so the job is tested without a decision choosing it.
    T().Download(id, "/", "/a:b", 1);
    WaitIdle();
    std::vector<LogRow> rows = LogRows();
    ASSERT_EQ(rows.size(), 1u);
    // rfind from position 0 matches only at the start, so this asks for a prefix and lets details
    // follow.
    EXPECT_EQ(rows[0].strMessage.rfind("Unsupported file name.", 0), 0u) << rows[0].strMessage;
    // The weight is looked up under the path the log names, so the test does not assume which form
    // of the name is recorded.
    EXPECT_EQ(Weight(rows[0].strPath), 1);
}

TEST_F(EngineTest, ATaskStopDropsQueuedJobsUnrecorded) {
    WriteLocal("/f", "content");
    RecordLocal("/f");
    // Set before deciding, so the job is already stopped when it is queued and cannot reach the
    // remote side first.
    T().bTaskRunning = false;
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    EXPECT_TRUE(LogRows().empty());
    EXPECT_TRUE(RemoteId("/f").empty());
    // The change flag must survive the dropped job, or a later pass would no longer see that the
    // file needs uploading.
    EXPECT_EQ(RowOf("/f")["L_CHANGED"], "1");
}
