// Folder creation, deletion and moves on either side, with their index rows, event-log rows
// and failure records.

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "engine_fixture.h"

namespace {

using Fault = MemoryFileSystem::Fault;

}  // namespace

// Calls each operation directly, without a decision before it, and expects false, a single log row
// and a weight of 1 on each path involved. The cases share one tree and run in table order. Since
// none of them succeeds, "/d/x" is still in place for the local move after the remote move of it
// has failed.
TEST_F(EngineTest, FailedOperationsRecordTheirFailure) {
    InStepFolder("/d");
    InStepFile("/f", "abc");
    InStepFile("/d/x", "xyz");
    struct Case {
        const char* name;
        std::function<bool()> op;
        // Left empty for the local move, whose two paths are filled in inside the loop.
        std::vector<std::pair<std::string, std::string>> records;  // path, direction
        int64_t size;
        // Status, event, file type, path and message, in that order. An empty message means that
        // the text is not compared.
        LogRow row;
    } cases[] = {
        {"local folder over a file",
         [&] { return T().CreateLocalFolder("f", "/", "/f"); },
         {{"/f", "download"}},
         0,
         {"failed", "download", "folder", "/f", ""}},
        {"local folder with a refused name",
         [&] { return T().CreateLocalFolder("a:b", "/", "/a:b"); },
         {{"/a:b", "download"}},
         0,
         {"failed", "download", "folder", "/a:b", "Unsupported file name."}},
        {"remote folder",
         [&] {
             // A creation fault is keyed by the new folder's name, as there is no id yet; the
             // delete and move faults below are keyed by the entry's id.
             memory.AddFault({"CreatFolder", "n", 0, Fault::Plain, 0, "boom", {}});
             return T().CreateRemoteFolder("n", RemoteId("/"), "/n");
         },
         {{"/n", "upload"}},
         0,
         {"failed", "upload", "folder", "/n", "boom"}},
        {"remote delete",
         [&] {
             memory.AddFault({"Delete", RemoteId("/f"), 0, Fault::System, EIO, "io", {}});
             return T().DeleteRemote(RemoteId("/f"), "/f", FileInfo::File, 3);
         },
         {{"/f", "upload"}},
         3,
         {"failed", "delete", "file", "/f", "io"}},
        {"remote move",
         [&] {
             // A failed move sets a failure on both the old and the new path but logs one row,
             // under the old path. A move that succeeds logs two.
             memory.AddFault({"MoveFile", RemoteId("/d/x"), 0, Fault::System, EIO, "io", {}});
             return T().MoveRemote(RemoteId("/d/x"), RemoteId("/"), "/d/x", "/x", FileInfo::File,
                                   3);
         },
         {{"/d/x", "upload"}, {"/x", "upload"}},
         3,
         {"failed", "move", "file", "/d/x", "io"}},
        {"local move onto an entry",
         [&] { return T().MoveLocal("/d/x", "/d", "/d/x", "/d/f", FileInfo::File, 3); },
         {},
         3,
         {"failed", "rename", "file", "/d/x", ""}},
    };
    // Takes the target name of the last case on disk, so that the local move fails without an
    // injected fault.
    WriteLocal("/d/f", "taken");
    Db().FormatQuery("DELETE FROM file_table WHERE PATH='/x';");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log and the failures start empty for each case; otherwise the row count and the
        // weight of 1 would include what earlier cases left.
        upLogDB->SendQuery("DELETE FROM log;");
        T().ClearFailedFileInfo();
        EXPECT_FALSE(c.op());
        std::vector<LogRow> rows = LogRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].strStatus, c.row.strStatus);
        EXPECT_EQ(rows[0].strEvent, c.row.strEvent);
        EXPECT_EQ(rows[0].strFileType, c.row.strFileType);
        EXPECT_EQ(rows[0].strPath, c.row.strPath);
        if (!c.row.strMessage.empty()) {
            EXPECT_NE(rows[0].strMessage.find(c.row.strMessage), std::string::npos)
                << rows[0].strMessage;
        }
        if (c.records.empty()) c.records = {{"/d/x", "download"}, {"/d/f", "download"}};
        // The size is compared before the loop below, because indexing mFailed adds an entry for a
        // path that is missing.
        EXPECT_EQ(T().mFailed.size(), c.records.size());
        for (auto& [path, direction] : c.records) {
            EXPECT_EQ(Weight(path), 1) << path;
            EXPECT_EQ(T().mFailed[path].strType, direction);
            EXPECT_EQ(T().mFailed[path].i64Size, c.size);
        }
        memory.ClearFaults();
    }
    // None of these failures is taken for a clash with the index, so no new listing of the service
    // is asked for.
    EXPECT_FALSE(T().bReIndexRemote);
}

// A listing is asked for; the failure only counts, so that a clash no listing explains ends
// as a failed entry after a few passes.
TEST_F(EngineTest, RemoteFolderCodesThatAskForAListingLogNothing) {
    for (int code : {17, 2, 33}) {
        SCOPED_TRACE(code);
        // The flag and the count are reset for each code, so a count of 1 shows that this code was
        // counted, and the flag that this code asked for the listing.
        T().bReIndexRemote = false;
        T().mFailed.clear();
        memory.ClearFaults();
        memory.AddFault({"CreatFolder", "n", 0, Fault::System, code, "code", {}});
        EXPECT_FALSE(T().CreateRemoteFolder("n", RemoteId("/"), "/n"));
        EXPECT_TRUE(T().bReIndexRemote);
        EXPECT_EQ(T().mFailed["/n"].iFailedCount, 1);
        // mFailed already holds the entry with its count of 1, yet it is not reported as a failed
        // file at this stage.
        EXPECT_TRUE(T().GetFailedFileInfo().empty());
        EXPECT_TRUE(LogRows().empty());
    }
}

// The parent is given as a service id for a remote folder and as a path for a local one. Each call
// writes its own side's id into the index row itself: the service's id in R_ID, the path in L_ID.
// No indexer runs in between.
TEST_F(EngineTest, FoldersAreCreatedAndRecorded) {
    EXPECT_TRUE(T().CreateRemoteFolder("r", RemoteId("/"), "/r"));
    EXPECT_EQ(RowOf("/r")["R_ID"], RemoteId("/r"));
    EXPECT_TRUE(T().CreateLocalFolder("l", "/", "/l"));
    EXPECT_TRUE(LocalExists("/l"));
    EXPECT_EQ(RowOf("/l")["L_ID"], "/l");
    std::vector<LogRow> rows = LogRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].strEvent, "upload");
    EXPECT_EQ(rows[1].strEvent, "download");
    EXPECT_EQ(rows[1].strFileType, "folder");
}

// The event follows from the parents: "/report.v2" to "/new.v3.docx" stays in the root and is a
// rename, while "/a" to "/d/b" changes folder and is a move. Each success logs the old path and
// then the new one, which makes four rows for two calls.
TEST_F(EngineTest, MovesAreRenamesWithinAFolderAndDocumentsLoseOnlyTheLastExtension) {
    InStepFolder("/d");
    InStepFile("/a", "1");
    const std::string doc = memory.AddDocument("report.v2", RemoteId("/"), "exported", 1000);
    RecordRemote(doc);
    EXPECT_TRUE(T().MoveRemote(doc, RemoteId("/"), "/report.v2", "/new.v3.docx",
                               FileInfo::OnlineDocument, 0));
    // Just ".docx" is dropped from "new.v3.docx". Cutting at the first dot would leave "new" and
    // lose part of the document's own name.
    EXPECT_EQ(memory.Lookup(doc).strName, "new.v3");
    EXPECT_TRUE(T().MoveRemote(RemoteId("/a"), RemoteId("/d"), "/a", "/d/b", FileInfo::File, 1));
    EXPECT_EQ(memory.Lookup(RemoteId("/d/b")).strContent, "1");
    EXPECT_EQ(RowOf("/d/b")["R_ID"], RemoteId("/d/b"));
    std::vector<LogRow> rows = LogRows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].strEvent, "rename");
    EXPECT_EQ(rows[0].strPath, "/report.v2");
    EXPECT_EQ(rows[1].strPath, "/new.v3.docx");
    EXPECT_EQ(rows[2].strEvent, "move");
    EXPECT_EQ(rows[3].strPath, "/d/b");
}

// Each refusal reports the opposite side as lost: a deletion of the service's root would follow
// from a missing local root, and the reverse. The task is put in error and both roots stay.
TEST_F(EngineTest, TheRootRowIsNeverDeleted) {
    EXPECT_FALSE(T().DeleteRemote(strRemoteRoot, "/", FileInfo::Folder, 0));
    EXPECT_TRUE(T().IsTaskError(SyncStatus::LOST_LOCAL_FOLDER));
    EXPECT_FALSE(memory.Lookup(strRemoteRoot).bDeleted);
    EXPECT_FALSE(T().DeleteLocal("/", "/", FileInfo::Folder, 0));
    EXPECT_TRUE(T().IsTaskError(SyncStatus::LOST_REMOTE_FOLDER));
    EXPECT_TRUE(LocalExists(""));
}

// True from a delete means that the call was dealt with, not that the entry is gone. When the
// entry no longer matches its index row, the delete leaves it, marks the row as changed so that it
// is decided again, and logs nothing.
TEST_F(EngineTest, DeletesLeaveAnEntryThatChangedSinceTheDecision) {
    InStepFile("/l", "local");
    InStepFile("/r", "remote");
    // Edits the indexers have not recorded yet.
    WriteLocal("/l", "edited", 2000);
    // "remote" and "edited" are both six bytes long, so a comparison by size alone would miss this
    // edit.
    memory.EditFile(RemoteId("/r"), "edited", 2000);
    EXPECT_TRUE(T().DeleteLocal("/l", "/l", FileInfo::File, 5));
    EXPECT_TRUE(T().DeleteRemote(RemoteId("/r"), "/r", FileInfo::File, 6));
    EXPECT_EQ(ReadLocal("/l"), "edited");
    EXPECT_FALSE(memory.Lookup(RemoteId("/r")).bDeleted);
    EXPECT_EQ(RowOf("/l")["L_CHANGED"], "1");
    EXPECT_EQ(RowOf("/r")["R_CHANGED"], "1");
    EXPECT_TRUE(LogRows().empty());
    // An unchanged entry is deleted and recorded.
    InStepFile("/u", "u");
    EXPECT_TRUE(T().DeleteLocal("/u", "/u", FileInfo::File, 1));
    EXPECT_FALSE(LocalExists("/u"));
    // The row is kept with its local side marked deleted, not removed along with the file.
    EXPECT_EQ(RowOf("/u")["L_DELETED"], "1");
}

// Each case changes something below "/d" without recording it, then deletes the folder twice. The
// first call finds the change, records it and keeps the folder; the second, with the marks
// cleared, removes it.
TEST_F(EngineTest, AFolderIsNotDeletedWhileItHoldsUnrecordedChanges) {
    struct Case {
        const char* name;
        // True when the local folder is the one to be deleted. The unrecorded change is made on
        // that same side.
        bool bLocalLoses;
        std::function<void()> change;
        // The entry that must survive the first call. "/d/s/n" has no index row beforehand and
        // lies two levels down, so the check has to reach subfolders and add rows for what it
        // finds.
        std::string path;
    } cases[] = {
        {"local edit", true, [&] { WriteLocal("/d/f", "edited", 2000); }, "/d/f"},
        {"local file added", true, [&] { WriteLocal("/d/s/n", "new", 2000); }, "/d/s/n"},
        {"remote edit", false, [&] { memory.EditFile(RemoteId("/d/f"), "edited", 2000); }, "/d/f"},
        {"remote file added", false, [&] { RemoteFile("/d/s/n", "new", 2000); }, "/d/s/n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InStepFolder("/d");
        InStepFolder("/d/s");
        InStepFile("/d/f", "old");
        // Making its contents changed the folder's time, which a deletion checks first.
        RecordLocal("/d");
        Db().SetChangedStatus("/d");
        // Taken while the folder exists, since its path no longer leads to an id once it is
        // deleted, and the checks and the cleanup below still need it.
        const std::string remoteFolder = RemoteId("/d");
        c.change();
        // The other side's deletion of the folder is what the decision acts on.
        if (c.bLocalLoses) {
            EXPECT_TRUE(T().DeleteLocal("/d", "/d", FileInfo::Folder, 0));
            EXPECT_TRUE(LocalExists(c.path));
            EXPECT_EQ(RowOf(c.path)["L_CHANGED"], "1");
        } else {
            EXPECT_TRUE(T().DeleteRemote(remoteFolder, "/d", FileInfo::Folder, 0));
            EXPECT_FALSE(memory.Lookup(RemoteId(c.path)).bDeleted);
            EXPECT_EQ(RowOf(c.path)["R_CHANGED"], "1");
        }
        EXPECT_TRUE(LogRows().empty());
        // Unchanged, the folder goes with its contents.
        Db().FormatQuery("UPDATE file_table SET L_CHANGED=0, R_CHANGED=0;");
        // The first call has already brought the index up to date with the change, so with the
        // marks cleared nothing differs any more and the same call now deletes.
        if (c.bLocalLoses) {
            EXPECT_TRUE(T().DeleteLocal("/d", "/d", FileInfo::Folder, 0));
            EXPECT_FALSE(LocalExists("/d"));
        } else {
            EXPECT_TRUE(T().DeleteRemote(remoteFolder, "/d", FileInfo::Folder, 0));
            EXPECT_TRUE(memory.Lookup(remoteFolder).bDeleted);
        }
        // One side is already gone here, and remove_all accepts a missing path. The other side and
        // the rows below the root are removed so that the next case can build "/d" anew.
        std::filesystem::remove_all(strLocalRoot + "/d");
        if (!memory.Lookup(remoteFolder).bDeleted) memory.Delete(remoteFolder);
        Db().FormatQuery("DELETE FROM file_table WHERE PATH != '/';");
        upLogDB->SendQuery("DELETE FROM log;");
    }
}

// What the service says decides the weight: a throttled try and a refused sign-in weigh
// nothing (the file is tried again, the task holds), a refused name and a lack of room set
// the file aside at once; none of them is a clash that a listing could explain.
TEST_F(EngineTest, RemoteOperationRefusalsAreWeighedByTheirCause) {
    InStepFolder("/d");
    InStepFile("/f", "abc");
    InStepFile("/d/x", "xyz");
    Db().FormatQuery("DELETE FROM file_table WHERE PATH='/x';");
    struct Op {
        const char* name;
        const char* fault;
        // The ids are read once, while the table is built. They stay valid throughout because each
        // operation is refused and moves or deletes nothing.
        std::string key;
        std::function<bool()> run;
        std::string path;
    } ops[] = {
        {"folder", "CreatFolder", "n",
         [&] { return T().CreateRemoteFolder("n", RemoteId("/"), "/n"); }, "/n"},
        {"move", "MoveFile", RemoteId("/d/x"),
         [&] {
             return T().MoveRemote(RemoteId("/d/x"), RemoteId("/"), "/d/x", "/x", FileInfo::File,
                                   3);
         },
         "/x"},
        {"delete", "Delete", RemoteId("/f"),
         [&] { return T().DeleteRemote(RemoteId("/f"), "/f", FileInfo::File, 3); }, "/f"},
    };
    struct Cause {
        Fault::Kind kind;
        int code;
        // 0 counts nothing against the file, 1 is an ordinary failure, and 3 sets the file aside
        // at once.
        int weight;
        int taskError;  // -1: none
        bool bWaits;    // a next try at least 30 s away
    } causes[] = {
        {Fault::System, 16, 0, -1, true},
        {Fault::System, 84, 3, -1, true},
        {Fault::System, 22, 1, -1, true},
        {Fault::System, 116, 1, -1, true},
        {Fault::System, 74, 1, -1, true},
        {Fault::System, 28, 3, SyncStatus::REMOTE_NO_SPACE, true},
        {Fault::Auth, 0, 0, SyncStatus::AUTH_FAILED, false},
    };
    for (Op& op : ops) {
        // Three operations with seven causes give 21 pairs, of which the move and the delete skip
        // one each, leaving 19.
        for (const Cause& cause : causes) {
            // A refused conditional delete or move means the entry changed: it is read again
            // instead.
            if (std::string(op.fault) != "CreatFolder" && cause.code == 116) continue;
            SCOPED_TRACE(std::string(op.name) + " " + std::to_string(cause.code));
            T().ClearFailedFileInfo();
            // Without this, the lack of room from one cause would still be set when the refused
            // sign-in after it is checked.
            T().ClearTaskError();
            T().bReIndexRemote = false;
            memory.ClearFaults();
            memory.AddFault({op.fault, op.key, 0, cause.kind, cause.code, "refused", {}});
            EXPECT_FALSE(op.run());
            EXPECT_FALSE(T().bReIndexRemote);
            EXPECT_EQ(Weight(op.path), cause.weight);
            // Both states are checked for each cause, so an error that should not be set is caught
            // too: code 28 must set the lack of room and leave the sign-in alone, and -1 matches
            // neither.
            for (auto status : {SyncStatus::REMOTE_NO_SPACE, SyncStatus::AUTH_FAILED}) {
                EXPECT_EQ(T().IsTaskError(status), cause.taskError == status) << status;
            }
            // Looked up with count, as indexing would create the entry. A weight of 0 does not
            // imply that there is none: code 16 weighs nothing but still leaves an entry with its
            // next try, while a refused sign-in leaves no entry and holds the task instead.
            const bool bEntry = T().mFailed.count(op.path) != 0;
            EXPECT_EQ(bEntry, cause.bWaits);
            if (bEntry) {
                EXPECT_GE(T().mFailed[op.path].i64NextTry, ClockTime() + 15);
                // The service's text must come first in the message; more may follow it.
                EXPECT_EQ(T().mFailed[op.path].strErrorMsg.rfind("refused", 0), 0u);
            }
        }
    }
    memory.ClearFaults();
    T().ClearTaskError();
}
