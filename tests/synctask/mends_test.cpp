// Decisions taken on a stale or incomplete view never delete or overwrite content that
// exists on only one side.

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "engine_fixture.h"

namespace {

using Fault = MemoryFileSystem::Fault;

Fault HookOn(const char* op, std::function<void()> hook) {
    Fault fault;
    fault.strOp = op;
    fault.kind = Fault::Hook;
    fault.hook = std::move(hook);
    return fault;
}

}  // namespace

TEST_F(EngineTest, ADeletionRecordedAfterSelectionKeepsItsFlag) {
    InStepFolder("/d");
    // A folder whose time changed: its selected row agrees.
    Db().FormatQuery("UPDATE file_table SET L_CHANGED=1 WHERE PATH='/d';");
    Row selected = RowOf("/d");
    const std::string id = RemoteId("/d");
    memory.Delete(id);
    RecordRemote(id);
    EXPECT_TRUE(T().Sync(selected));
    // Decided on the stored row: the local change beats the deletion and the folder is
    // made again, instead of the row standing deleted with no flag left.
    EXPECT_FALSE(RemoteId("/d").empty());
    EXPECT_EQ(RowOf("/d")["R_DELETED"], "0");
    EXPECT_EQ(RowOf("/d")["R_CHANGED"], "0");
}

TEST_F(EngineTest, AFailedRemoteDeleteCreatesNothingBesideIt) {
    InStepFolder("/d");
    memory.bAllowDuplicateNames = true;
    const std::string id = RemoteId("/d");
    rmdir((strLocalRoot + "/d").c_str());
    WriteLocal("/d", "file");
    RecordLocal("/d");
    Fault fault;
    fault.strOp = "Delete";
    fault.strKey = id;
    fault.iCode = EIO;
    memory.AddFault(fault);
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    int named = 0;
    for (auto list = memory.ListFolder(strRemoteRoot); list->HasNext();) {
        if (list->Next()->GetName() == "d") ++named;
    }
    EXPECT_EQ(named, 1);
    EXPECT_EQ(Weight("/d"), 1);
}

TEST_F(EngineTest, AFolderDeletedOnOneSideKeepsWhatChangedInsideOnTheOther) {
    // Local folder deleted, remote content edited and created inside it.
    InStepFolder("/d");
    InStepFile("/d/e", "old");
    InStepFile("/d/u", "unchanged");
    std::filesystem::remove_all(strLocalRoot + "/d");
    RecordLocal("/d");
    memory.EditFile(RemoteId("/d/e"), "edited", 2000);
    RecordRemote(RemoteId("/d/e"));
    RecordRemote(RemoteFile("/d/n", "new"));
    // Remote folder deleted, local content edited and created inside it.
    InStepFolder("/r");
    InStepFile("/r/e", "old");
    const std::string remoteFolder = RemoteId("/r");
    memory.Delete(remoteFolder);
    RecordRemote(remoteFolder);
    WriteLocal("/r/e", "edited", 2000);
    RecordLocal("/r/e");
    WriteLocal("/r/n", "new");
    RecordLocal("/r/n");
    for (int pass = 0; pass < 3; ++pass) {
        DecideAll();
        WaitIdle();
    }
    EXPECT_EQ(ReadLocal("/d/e"), "edited");
    EXPECT_EQ(ReadLocal("/d/n"), "new");
    EXPECT_EQ(memory.Lookup(RemoteId("/d/e")).strContent, "edited");
    EXPECT_TRUE(RemoteId("/d/u").empty());
    EXPECT_EQ(memory.Lookup(RemoteId("/r/e")).strContent, "edited");
    EXPECT_EQ(memory.Lookup(RemoteId("/r/n")).strContent, "new");
    EXPECT_EQ(ReadLocal("/r/e"), "edited");
}

TEST_F(EngineTest, AnUnrecordedEditBeatsARecordedDeletionOnTheOtherSide) {
    InStepFile("/l", "old");
    InStepFile("/r", "old");
    // Remote deletion recorded, local edit not yet.
    const std::string gone = RemoteId("/l");
    memory.Delete(gone);
    RecordRemote(gone);
    WriteLocal("/l", "local edit", 2000);
    // Local deletion recorded, remote edit not yet.
    unlink((strLocalRoot + "/r").c_str());
    RecordLocal("/r");
    memory.EditFile(RemoteId("/r"), "remote edit", 2000);
    for (int pass = 0; pass < 2; ++pass) {
        DecideAll();
        WaitIdle();
    }
    EXPECT_EQ(memory.Lookup(RemoteId("/l")).strContent, "local edit");
    EXPECT_EQ(ReadLocal("/r"), "remote edit");
}

TEST_F(EngineTest, AnUnrecordedRemoteEditIsNotOverwritten) {
    InStepFile("/f", "old");
    WriteLocal("/f", "local", 2000);
    RecordLocal("/f");
    memory.EditFile(RemoteId("/f"), "remote", 3000);
    DecideAll();
    WaitIdle();
    EXPECT_EQ(memory.Lookup(RemoteId("/f")).strContent, "remote");
    EXPECT_EQ(Weight("/f"), 1);
    EXPECT_EQ(RowOf("/f")["R_CHANGED"], "1");
    // The next pass sees both changes; the later remote edit wins.
    DecideAll();
    WaitIdle();
    EXPECT_EQ(ReadLocal("/f"), "remote");
}

TEST_F(EngineTest, ALocalEditMadeDuringItsDownloadIsKept) {
    InStepFile("/f", "old");
    memory.EditFile(RemoteId("/f"), "remote", 2000);
    RecordRemote(RemoteId("/f"));
    memory.AddFault(HookOn("GetFile", [this] { WriteLocal("/f", "local edit", 3000); }));
    DecideAll();
    WaitIdle();
    EXPECT_EQ(ReadLocal("/f"), "local edit");
    EXPECT_EQ(RowOf("/f")["L_CHANGED"], "1");
    std::vector<LogRow> rows = LogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].strMessage, "Local file change\n");
}

TEST_F(EngineTest, AShortDownloadIsNotPutInPlace) {
    InStepFile("/f", "old");
    memory.EditFile(RemoteId("/f"), "remote content", 2000);
    RecordRemote(RemoteId("/f"));
    Fault fault;
    fault.strOp = "GetFile";
    fault.kind = Fault::ShortBody;
    memory.AddFault(fault);
    DecideAll();
    WaitIdle();
    EXPECT_EQ(ReadLocal("/f"), "old");
    EXPECT_EQ(Weight("/f"), 1);
}

TEST_F(EngineTest, AnEmptiedRootRecordsNoDeletions) {
    WriteLocal("/f", "content");
    RecordLocal("/f");
    // The volume goes away while the upload waits: only the temporary folder is left.
    unlink((strLocalRoot + "/f").c_str());
    DecideAll();
    WaitIdle();
    EXPECT_EQ(RowOf("/f")["L_DELETED"], "0");
    EXPECT_TRUE(T().IsTaskError(SyncStatus::LOST_LOCAL_FOLDER));
    // With other content in the root the file counts as deleted.
    T().ResetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
    WriteLocal("/other", "x");
    DecideAll();
    WaitIdle();
    EXPECT_FALSE(T().IsTaskError(SyncStatus::LOST_LOCAL_FOLDER));
    EXPECT_TRUE(!HasRow("/f") || RowOf("/f")["L_DELETED"] == "1");
}

// An event storm can show a local path as absent for an instant, and the indexer may record
// that instant: the deletion reaches the service only while a fresh look finds the entry gone.
TEST_F(EngineTest, ALocalDeletionReachesTheServiceOnlyWhileTheEntryIsGone) {
    InStepFile("/a.txt", "a");
    InStepFolder("/D");
    InStepFile("/D/f.txt", "f");
    InStepFile("/gone.txt", "gone");
    for (const char* id : {"/a.txt", "/D", "/gone.txt"}) Db().DeleteLocalFileFromDB(id);
    ASSERT_EQ(unlink((strLocalRoot + "/gone.txt").c_str()), 0);

    EXPECT_THAT(DecideAll(), ::testing::IsEmpty());
    WaitIdle();
    for (const char* path : {"/a.txt", "/D", "/D/f.txt"}) {
        EXPECT_NE(RemoteId(path), "") << path;
        Row row = RowOf(path);
        EXPECT_EQ(row["L_DELETED"], "0") << path;
        EXPECT_EQ(row["L_CHANGED"], "0") << path;
    }
    EXPECT_EQ(RemoteId("/gone.txt"), "");
}
