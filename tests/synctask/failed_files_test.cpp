// A sync task's failed files: weights, the list file that mirrors them, and no-space entries
// that pass once their side has room.

#include <cerrno>
#include <cstring>

#include "sync_task_fixture.h"

namespace {

// Drives a task's failure records directly, without any transfer: the tests add weighed failures
// by path and read them back through GetFailedFileInfo, the list file or mFailed. A record below
// the limit stays in mFailed but is neither returned nor listed, so later failures of the same
// path can still lift it over. GetFailedFileInfo also brings the list file up to date, which is
// why several calls ignore its result before ListedPaths loads that file.
std::vector<std::string> ListedPaths(int taskId) {
    std::vector<std::string> paths;
    for (const FailedFileInfo& record : FailedFileInfo::LoadList(strUser, 1, taskId)) {
        paths.push_back(record.strPath);
    }
    return paths;
}

}  // namespace

TEST_F(SyncTaskTest, FilesCountAsFailedOnceTheirWeightPassesTwo) {
    SyncTask& task = Task();
    task.AddFailedFileInfo("/a", "upload", 5, "one", 1);
    task.AddFailedFileInfo("/a", "download", 6, "two", 1);
    task.AddFailedFileInfo("/b", "upload", 7, "denied", 3);
    // The limit is strict: /a stands at 1 + 1 = 2 and is not reported yet, while /b passes with
    // its single weight of 3.
    EXPECT_EQ(task.GetFailedFileInfo().count("/a"), 0u);
    task.bNewEvent = false;
    task.AddFailedFileInfo("/a", "upload", 8, "three", 1);
    EXPECT_TRUE(task.bNewEvent);
    auto failed = task.GetFailedFileInfo();
    ASSERT_EQ(failed.size(), 2u);
    const FailedFileInfo& a = failed.at("/a");
    EXPECT_EQ(a.strPath, "/Home/sync/a");
    // Type, size and message are those of the latest failure; only the count adds up, 1 + 1 + 1 =
    // 3.
    EXPECT_EQ(a.strType, "upload");
    EXPECT_EQ(a.i64Size, 8);
    EXPECT_EQ(a.strErrorMsg, "three");
    EXPECT_EQ(a.iFailedCount, 3);
    EXPECT_EQ(failed.at("/b").iFailedCount, 3);

    task.bNewEvent = false;
    // Resetting a path that has no record must not announce a change.
    task.ResetFailedFileInfo("/missing");
    EXPECT_FALSE(task.bNewEvent);
    task.ResetFailedFileInfo("/a");
    EXPECT_TRUE(task.bNewEvent);
    EXPECT_EQ(task.GetFailedFileInfo().size(), 1u);
}

TEST_F(SyncTaskTest, ListFileMirrorsTheFailedFilesAndIsWrittenOnlyOnChange) {
    SyncTask& task = Task();
    const std::string listPath = strTaskDir + "/7.failed_list";
    task.GetFailedFileInfo();
    EXPECT_EQ(access(listPath.c_str(), F_OK), 0);
    EXPECT_TRUE(ListedPaths(7).empty());

    task.AddFailedFileInfo("/x", "upload", 1, "e", 3);
    task.AddFailedFileInfo("/y", "download", 1, "e", 1);
    task.GetFailedFileInfo();
    EXPECT_EQ(ListedPaths(7), std::vector<std::string>({"/Home/sync/x"}));

    // The same list again: the file is left alone.
    ASSERT_EQ(unlink(listPath.c_str()), 0);
    // /y rises from 1 to 2 and stays below the limit, so the listed content is the same; a rewrite
    // would bring the unlinked file back.
    task.AddFailedFileInfo("/y", "download", 1, "e", 1);
    task.GetFailedFileInfo();
    EXPECT_NE(access(listPath.c_str(), F_OK), 0);

    // A changed record is written.
    task.AddFailedFileInfo("/x", "upload", 1, "other", 1);
    task.GetFailedFileInfo();
    EXPECT_EQ(FailedFileInfo::LoadList(strUser, 1, 7).at(0).strErrorMsg, "other");

    task.ResetFailedFileInfo("/x");
    task.GetFailedFileInfo();
    EXPECT_TRUE(ListedPaths(7).empty());

    // A new run writes at its first call, whatever it wrote before.
    ASSERT_EQ(unlink(listPath.c_str()), 0);
    task.Initial();
    task.GetFailedFileInfo();
    EXPECT_EQ(access(listPath.c_str(), F_OK), 0);
}

TEST_F(SyncTaskTest, NoSpaceEntriesPassOnceTheirSideHasRoom) {
    SyncTask& task = Task();
    LocalFS local(strLocalRoot);
    task.pLocalFS = &local;
    task.pRemoteFS = &memory;
    const std::string noSpace = strerror(ENOSPC);
    struct Case {
        int64_t free;
        bool bKept;
    } cases[] = {{9999, true}, {10000, false}};
    // With 9999 bytes free the upload of 10000 is one byte short and stays; exactly 10000 is
    // enough.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free);
        memory.iTotalSpace = c.free;
        task.SetTaskError(SyncStatus::REMOTE_NO_SPACE);
        task.AddFailedFileInfo("/up", "upload", 10000, noSpace, 3);
        // Its message is not the no-space text, so room on the remote side must not drop it.
        task.AddFailedFileInfo("/other", "upload", 10000, "timeout", 1);
        task.CheckFailedFileInfoSpace();
        EXPECT_EQ(task.mFailed.count("/up") != 0, c.bKept);
        EXPECT_EQ(task.IsTaskError(SyncStatus::REMOTE_NO_SPACE), c.bKept);
        EXPECT_EQ(task.mFailed.count("/other"), 1u);
        // Without this the second round would start from the first one's records and weights.
        task.ClearFailedFileInfo();
    }

    // The local side's room decides for downloads.
    task.SetTaskError(SyncStatus::LOCAL_NO_SPACE);
    // No disk has 2^62 bytes free, so this entry stays. The weight of 1 shows that the check also
    // covers records below the limit.
    task.AddFailedFileInfo("/huge", "download", int64_t{1} << 62, noSpace, 1);
    task.AddFailedFileInfo("/tiny", "download", 1, noSpace, 1);
    task.CheckFailedFileInfoSpace();
    EXPECT_EQ(task.mFailed.count("/huge"), 1u);
    EXPECT_EQ(task.mFailed.count("/tiny"), 0u);
    // /huge still waits for room, so the state stays although /tiny has passed.
    EXPECT_TRUE(task.IsTaskError(SyncStatus::LOCAL_NO_SPACE));

    // Without no-space entries both no-space states go.
    task.ClearFailedFileInfo();
    task.SetTaskError(SyncStatus::REMOTE_NO_SPACE);
    task.CheckFailedFileInfoSpace();
    EXPECT_FALSE(task.IsTaskError(SyncStatus::LOCAL_NO_SPACE));
    EXPECT_FALSE(task.IsTaskError(SyncStatus::REMOTE_NO_SPACE));
    // The local file system object ends with this body while the task belongs to the fixture, so
    // the task must not keep its address.
    task.pLocalFS = nullptr;
    task.pRemoteFS = nullptr;
}
