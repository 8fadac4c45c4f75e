// What the remote side records: new entries, renames and moves, deletions, and the names that
// a service may give.

#include <gtest/gtest.h>

#include "base/names.h"
#include "index_fixture.h"

namespace {

class RemoteIndexTest : public IndexTest {
  protected:
    FileDB::EventType Update(FakeFileInfo entry, const std::string& syncPath = "") {
        return upDB->UpdateRemoteFile(&entry, syncPath);
    }
    FileDB::EventType Folder(const std::string& id, const std::string& name,
                             const std::string& parent) {
        return Update(Remote(id, name, {parent}, FileInfo::Folder));
    }
    FileDB::EventType File(const std::string& id, const std::string& name,
                           const std::string& parent, int64_t size = 4, int64_t mtime = 9) {
        return Update(Remote(id, name, {parent}, FileInfo::File, size, mtime));
    }
    std::string Flags(const std::string& path) {
        auto row = Row(path);
        return row.empty() ? "none" : row["R_CHANGED"] + row["R_DELETED"] + "|" + row["R_FROM"];
    }
    // Ends the changes of every row, as the sync would once both sides agree.
    void Synced() { upDB->FormatQuery("UPDATE file_table SET R_CHANGED=0, R_FROM='';"); }
    // A remote folder under the root holding one file, both with local copies, in step.
    void SyncedFolderAndFile(const std::string& folderId, const std::string& folder,
                             const std::string& fileId, const std::string& file) {
        Folder(folderId, folder, "root");
        File(fileId, file, folderId);
        FakeFileInfo localFolder = LocalEntry("/" + folder, FileInfo::Folder);
        upDB->UpdateLocalFile(&localFolder, "");
        FakeFileInfo local = LocalEntry("/" + folder + "/" + file, FileInfo::File, 4, 9);
        upDB->UpdateLocalFile(&local, "");
        Synced();
    }
};

}  // namespace

TEST_F(RemoteIndexTest, EntriesThatAreNotRecorded) {
    FakeFileInfo other = Remote("o", "pipe", {"root"}, FileInfo::Other);
    EXPECT_EQ(Update(other), FileDB::None);
    bool bChanged = true, bContent = true;
    auto root = Row("/");
    upDB->CheckRemoteFileInfo(root, &other, bChanged, bContent);
    EXPECT_FALSE(bChanged || bContent);
    EXPECT_EQ(Update(Remote("n", "orphan", {})), FileDB::None);
    EXPECT_EQ(RowCount(), 1u);
    // Parents without rows: the entry left the synced tree; with no row of its own, nothing.
    EXPECT_EQ(File("x", "x", "elsewhere"), FileDB::None);
    EXPECT_EQ(RowCount(), 1u);
    upDB->CheckRemoteFileInfo("/missing", &other, bChanged, bContent);
    EXPECT_TRUE(bChanged && bContent);
}

TEST_F(RemoteIndexTest, NewEntriesTakeFreeKeysLocalOnlyRowsOrConflictNames) {
    EXPECT_EQ(Folder("ra", "a", "root"), FileDB::New);
    EXPECT_EQ(File("rf", "f", "ra"), FileDB::New);
    auto row = Row("/a/f");
    EXPECT_EQ(row["L_ID"] + "|" + row["R_PID"] + "|" + Flags("/a/f"), "|ra|10|");
    EXPECT_EQ(
        upDB->FormatQuery("SELECT * FROM file_table WHERE PATH='/a/f' AND L_ID IS NULL;").size(),
        1u);

    // A row with only a local side is taken over; its local side and PATH stay.
    FakeFileInfo local = LocalEntry("/a/g", FileInfo::File, 4, 9);
    upDB->UpdateLocalFile(&local, "");
    EXPECT_EQ(File("rg", "g", "ra"), FileDB::New);
    EXPECT_EQ(Row("/a/g")["L_ID"] + "|" + Row("/a/g")["R_ID"], "/a/g|rg");

    // Characters that local names may not hold are replaced in PATH only.
    EXPECT_EQ(File("rc", "a:b?", "ra"), FileDB::New);
    EXPECT_EQ(Row("/a/a_b_")["R_NAME"], "a:b?");

    // A sync path at this parent names the new row; one under another parent is ignored.
    EXPECT_EQ(Update(Remote("rs", "s", {"ra"}), "/a/chosen"), FileDB::New);
    EXPECT_TRUE(HasRow("/a/chosen"));
    EXPECT_EQ(Update(Remote("rt", "t", {"ra"}), "/b/chosen"), FileDB::New);
    EXPECT_TRUE(HasRow("/a/t"));
}

TEST_F(RemoteIndexTest, NamesThatDifferOnlyInCaseGetConflictNamesUnderACaselessService) {
    upDB.reset();
    PathRules caseless(false, true);
    TempDir other;
    strPath = other / "1.sqlite";
    Open();
    EXPECT_EQ(File("r1", "ab", "root"), FileDB::New);
    EXPECT_EQ(File("r2", "AB", "root"), FileDB::New);
    EXPECT_EQ(File("r3", "Ab", "root"), FileDB::New);
    EXPECT_EQ(Row("/" + GetConflictName("AB", 1))["R_ID"], "r2");
    EXPECT_EQ(Row("/" + GetConflictName("Ab", 2))["R_ID"], "r3");

    // A case-only rename of a folder takes its own row over again; the contents stay.
    EXPECT_EQ(Folder("rd", "d", "root"), FileDB::New);
    EXPECT_EQ(File("rx", "x", "rd"), FileDB::New);
    Synced();
    EXPECT_EQ(Folder("rd", "D", "root"), FileDB::New);
    auto d = Row("/d");
    EXPECT_EQ(d["R_NAME"] + "|" + Flags("/d"), "D|10|rd");
    EXPECT_EQ(Flags("/d/x"), "10|");
    EXPECT_EQ(RowCount(), 6u);
}

TEST_F(RemoteIndexTest, ChangesOfAKnownFile) {
    File("rf", "f", "root", 4, 9);
    Synced();
    EXPECT_EQ(File("rf", "f", "root", 4, 9), FileDB::None);

    struct Step {
        const char* what;
        std::string rowHash;    // R_HASH before the step
        std::string localHash;  // L_HASH before the step
        std::string hash;       // the entry's hash
        int64_t size;
        FileDB::EventType result;
        const char* changed;
    } steps[] = {
        {"new size and time, equal hashes", "h", "", "h", 5, FileDB::Changed, "0"},
        {"a new hash", "h", "", "h2", 4, FileDB::Changed, "1"},
        {"no R_HASH, hash differs from L_HASH", "", "l", "h", 4, FileDB::Changed, "0"},
        {"no R_HASH, hash equals L_HASH", "", "h", "h", 4, FileDB::None, "0"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        upDB->BoundQuery(
            "UPDATE file_table SET R_HASH=?, L_HASH=?, R_SIZE=4, R_MTIME=9, R_CHANGED=0 WHERE "
            "R_ID='rf';",
            {step.rowHash, step.localHash});
        FakeFileInfo entry =
            Remote("rf", "f", {"root"}, FileInfo::File, step.size, step.size == 4 ? 9 : 10);
        entry.WithHash("MD5", step.hash);
        EXPECT_EQ(Update(entry), step.result);
        EXPECT_EQ(Row("/f")["R_CHANGED"], step.changed);
    }
}

TEST_F(RemoteIndexTest, TwoRenamesBeforeTheSync) {
    Folder("ra", "a", "root");
    File("rx", "x", "ra");
    Synced();
    EXPECT_EQ(File("rx", "y", "ra"), FileDB::New);
    EXPECT_EQ(Flags("/a/x"), "11|");
    EXPECT_EQ(Flags("/a/y"), "10|rx");
    // The second rename lands at the entry's new name, still pointing at the first place, so
    // that the local copy at /a/x is moved there; the row it left is not taken back under
    // another name.
    EXPECT_EQ(File("rx", "z", "ra"), FileDB::New);
    EXPECT_EQ(Flags("/a/y"), "11|");
    EXPECT_EQ(Row("/a/x")["R_NAME"] + "|" + Flags("/a/x"), "x|11|");
    EXPECT_EQ(Row("/a/z")["R_NAME"] + "|" + Flags("/a/z"), "z|10|rx");
}

TEST_F(RemoteIndexTest, AMovedFolderTakesItsContentsAlong) {
    Folder("rA", "A", "root");
    File("rx", "x", "rA");
    Folder("ry", "y", "rA");
    File("rz", "z", "ry");
    FakeFileInfo local = LocalEntry("/A/x", FileInfo::File, 4, 9);
    upDB->UpdateLocalFile(&local, "");
    Synced();

    EXPECT_EQ(Folder("rA", "B", "root"), FileDB::New);
    for (const char* path : {"/B", "/B/x", "/B/y", "/B/y/z"}) {
        EXPECT_EQ(Row(path)["R_CHANGED"] + Row(path)["R_DELETED"], "10") << path;
    }
    EXPECT_EQ(Flags("/B"), "10|rA");
    EXPECT_EQ(Flags("/A"), "11|");
    EXPECT_EQ(Flags("/A/x"), "11|");  // kept for its local side
    EXPECT_FALSE(HasRow("/A/y"));
    EXPECT_FALSE(HasRow("/A/y/z"));

    // A new child of the moved folder belongs to its live place, not to the retired one.
    EXPECT_EQ(File("rn", "n", "rA"), FileDB::New);
    EXPECT_TRUE(HasRow("/B/n"));
    EXPECT_FALSE(HasRow("/A/n"));
}

// A file moved out of a folder that is then deleted: the row left at the old place for its
// local side still names the file, but the file lives on at its new place.
TEST_F(RemoteIndexTest, AFileMovedOutLivesOnWhenItsOldFolderGoes) {
    SyncedFolderAndFile("rA", "A", "rx", "x");
    EXPECT_EQ(File("rx", "x", "root"), FileDB::New);
    EXPECT_EQ(Flags("/x"), "10|rx");
    upDB->DeleteRemoteFileFromDB("rA");
    EXPECT_EQ(Flags("/x"), "10|rx");
    EXPECT_EQ(Flags("/A/x"), "11|");
}

// A file deleted on the service, then its folder moved there before the sync: the deletion
// is not undone by the move, and the local move of the folder that follows takes it along.
TEST_F(RemoteIndexTest, ADeletionBelowAMovedFolderIsKept) {
    SyncedFolderAndFile("rA", "A", "rx", "x");
    upDB->DeleteRemoteFileFromDB("rx");
    EXPECT_EQ(Folder("rA", "B", "root"), FileDB::New);
    EXPECT_FALSE(HasRow("/B/x"));
    EXPECT_EQ(Flags("/A/x"), "11|");

    FakeFileInfo moved = LocalEntry("/B", FileInfo::Folder);
    upDB->UpdateLocalFile(&moved, "/A");
    auto x = Row("/B/x");
    EXPECT_EQ(x["L_ID"] + "|" + x["L_DELETED"] + "|" + x["R_ID"] + "|" + Flags("/B/x"),
              "/B/x|0|rx|11|");
    EXPECT_FALSE(HasRow("/A/x"));
}

// A folder moved here, then the same move recorded from the service (a daemon that died
// recording its own move learns it from the feed): the entries changed nothing there, so a
// local deletion or edit made meanwhile, before or after that record, still wins.
TEST_F(RemoteIndexTest, AServiceMoveThatFollowsALocalMoveChangesNoEntry) {
    for (bool bLocalFirst : {false, true}) {
        SCOPED_TRACE(bLocalFirst ? "local changes recorded first" : "service move recorded first");
        upDB->FormatQuery("DELETE FROM file_table WHERE PATH_KEY <> '/';");
        SyncedFolderAndFile("rA", "A", "rx", "x");
        File("ry", "y", "rA");
        FakeFileInfo localY = LocalEntry("/A/y", FileInfo::File, 4, 9);
        upDB->UpdateLocalFile(&localY, "");
        upDB->FormatQuery("UPDATE file_table SET L_CHANGED=0, R_CHANGED=0, L_FROM='', R_FROM='';");
        FakeFileInfo moved = LocalEntry("/B", FileInfo::Folder);
        upDB->UpdateLocalFile(&moved, "/A");

        FakeFileInfo edited = LocalEntry("/B/y", FileInfo::File, 7, 12);
        auto localChanges = [&] {
            upDB->DeleteLocalFileFromDB("/B/x");
            upDB->UpdateLocalFile(&edited, "");
        };
        if (bLocalFirst) localChanges();
        Folder("rA", "B", "root");
        if (!bLocalFirst) localChanges();

        auto x = Row("/B/x");
        EXPECT_EQ(x["L_DELETED"] + x["L_CHANGED"] + "|" + x["R_ID"] + "|" + Flags("/B/x"),
                  "11|rx|00|");
        auto y = Row("/B/y");
        EXPECT_EQ(y["L_SIZE"] + "|" + y["L_CHANGED"] + "|" + y["R_ID"] + "|" + Flags("/B/y"),
                  "7|1|ry|00|");
    }
}

// The service moved a folder onto a place where an unrelated local file stands, while the
// local entry still lies at the old place: the service's move is a change there.
TEST_F(RemoteIndexTest, AServiceMoveOntoAnotherLocalItemIsAChange) {
    SyncedFolderAndFile("rA", "A", "rx", "x");
    FakeFileInfo folder = LocalEntry("/B", FileInfo::Folder);
    upDB->UpdateLocalFile(&folder, "");
    FakeFileInfo other = LocalEntry("/B/x", FileInfo::File, 4, 9);
    upDB->UpdateLocalFile(&other, "");
    Folder("rA", "B", "root");
    EXPECT_EQ(Row("/B/x")["R_ID"] + "|" + Flags("/B/x"), "rx|10|");
}

TEST_F(RemoteIndexTest, TrashRestoreTwoParentsAndDeletion) {
    Folder("rb", "b", "root");
    SyncedFolderAndFile("ra", "a", "rf", "f");

    FakeFileInfo trashed = Remote("rf", "f", {"ra"}, FileInfo::File, 4, 9);
    trashed.bDeleted = true;
    EXPECT_EQ(Update(trashed), FileDB::Deleted);
    EXPECT_EQ(Flags("/a/f"), "11|");
    EXPECT_EQ(File("rf", "f", "ra"), FileDB::Changed);
    EXPECT_EQ(Flags("/a/f"), "10|");

    EXPECT_EQ(Update(Remote("rf", "f", {"ra", "rb"}, FileInfo::File, 4, 9)), FileDB::New);
    EXPECT_EQ(Row("/a/f")["R_ID"], "rf");
    EXPECT_EQ(Row("/b/f")["R_ID"], "rf");

    // A folder gone: every row below it by parentage is marked; rows without a live local
    // side go, with their key subtrees.
    Folder("rc", "c", "ra");
    File("rg", "g", "rc");
    upDB->DeleteRemoteFileFromDB("ra");
    EXPECT_FALSE(HasRow("/a/c/g"));
    EXPECT_FALSE(HasRow("/a/c"));
    EXPECT_EQ(Flags("/a"), "11|");
    EXPECT_EQ(Flags("/a/f"), "11|");
    EXPECT_FALSE(HasRow("/b/f"));  // the same entry, found by id, without a local side
    size_t rows = RowCount();
    upDB->DeleteRemoteFileFromDB("");
    upDB->DeleteRemoteFileFromDB("unknown");
    EXPECT_EQ(RowCount(), rows);
}

TEST_F(RemoteIndexTest, NamesThatAreNotNamesNeverBecomePathComponents) {
    Folder("ra", "a", "root");
    struct Case {
        std::string name;
        std::string pathName;
    } cases[] = {
        {"", GetConflictName("", 1)},
        {".", GetConflictName(".", 1)},
        {"..", GetConflictName("..", 1)},
        {std::string("x\0y", 3), "x_y"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        const std::string id = "n" + std::to_string(i++);
        EXPECT_EQ(File(id, c.name, "ra"), FileDB::New);
        auto rows = upDB->GetTableInfoByRID(id);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["PATH"], "/a/" + c.pathName);
        EXPECT_EQ(rows[0]["R_NAME"], c.name);
    }
    // A top-level "..": never the local root's parent.
    EXPECT_EQ(File("top", "..", "root"), FileDB::New);
    EXPECT_EQ(upDB->GetTableInfoByRID("top")[0]["PATH"], "/" + GetConflictName("..", 1));
}

TEST_F(RemoteIndexTest, DeletionInsideTheCallersTransaction) {
    for (bool bFails : {false, true}) {
        SCOPED_TRACE(bFails);
        Folder("rd", "d", "root");
        File("rc", "c", "rd");
        Synced();
        if (bFails) {
            upDB->FormatQuery(
                "CREATE TEMP TRIGGER fail_delete BEFORE DELETE ON main.file_table BEGIN SELECT "
                "RAISE(ABORT, 'disk trouble'); END;");
        }
        upDB->FormatQuery("BEGIN;");
        FakeFileInfo gone = Remote("rd", "d", {"root"}, FileInfo::Folder);
        gone.bDeleted = true;
        if (bFails) {
            EXPECT_THROW(Update(gone), std::runtime_error);
            // Nothing half-marked, and the caller's transaction is still the open one.
            EXPECT_EQ(Flags("/d"), "00|");
            EXPECT_EQ(Flags("/d/c"), "00|");
        } else {
            EXPECT_EQ(Update(gone), FileDB::Deleted);
            EXPECT_FALSE(HasRow("/d"));
            EXPECT_FALSE(HasRow("/d/c"));
        }
        upDB->FormatQuery("COMMIT;");
        EXPECT_THROW(upDB->FormatQuery("COMMIT;"), std::runtime_error);
        if (bFails) {
            upDB->FormatQuery("DROP TRIGGER fail_delete;");
            upDB->DeleteRemoteFileFromDB("rd");
        }
        EXPECT_FALSE(HasRow("/d"));
    }
}
