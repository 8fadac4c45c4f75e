// What the local side records: new items, take-overs, conflicts, changes, moves, deletions.

#include <gtest/gtest.h>

#include "base/names.h"
#include "index_fixture.h"

namespace {

class LocalIndexTest : public IndexTest {
  protected:
    FileDB::EventType Local(const std::string& id, FileInfo::FileType type = FileInfo::File,
                            const std::string& src = "", int64_t size = 0, int64_t mtime = 0) {
        FakeFileInfo item = LocalEntry(id, type, size, mtime);
        return upDB->UpdateLocalFile(&item, src);
    }
    FileDB::EventType LocalDeleted(const std::string& id, FileInfo::FileType type) {
        FakeFileInfo item = LocalEntry(id, type);
        item.bDeleted = true;
        return upDB->UpdateLocalFile(&item, "");
    }
    void RemoteFolder(const std::string& id, const std::string& name, const std::string& parent) {
        FakeFileInfo entry = Remote(id, name, {parent}, FileInfo::Folder);
        upDB->UpdateRemoteFile(&entry, "");
    }
    void RemoteFile(const std::string& id, const std::string& name, const std::string& parent) {
        FakeFileInfo entry = Remote(id, name, {parent}, FileInfo::File, 4, 9);
        upDB->UpdateRemoteFile(&entry, "");
    }
};

}  // namespace

TEST_F(LocalIndexTest, NewItemsTakeFreeKeysRemoteOnlyRowsOrConflictNames) {
    EXPECT_EQ(Local("/f", FileInfo::File, "", 3, 7), FileDB::New);
    auto row = Row("/f");
    EXPECT_EQ(row["L_ID"] + "|" + row["L_PID"] + "|" + row["L_SIZE"] + "|" + row["L_CHANGED"],
              "/f|/|3|1");
    EXPECT_EQ(row["R_ID"], "");
    EXPECT_EQ(
        upDB->FormatQuery("SELECT * FROM file_table WHERE PATH='/f' AND R_ID is NULL;").size(), 1u);

    // A key held by a row with only a remote side is taken over; its remote side stays.
    RemoteFile("r1", "g", "root");
    EXPECT_EQ(Local("/g", FileInfo::File, "", 4, 9), FileDB::New);
    row = Row("/g");
    EXPECT_EQ(row["L_ID"] + "|" + row["R_ID"] + "|" + row["R_SIZE"] + "|" + row["L_CHANGED"],
              "/g|r1|4|1");
    EXPECT_EQ(RowCount(), 3u);

    // Under a case-insensitive service, names that differ only in case get conflict names.
    upDB.reset();
    PathRules caseless(false, true);
    TempDir other;
    strPath = other / "1.sqlite";
    Open();
    EXPECT_EQ(Local("/ab"), FileDB::New);
    EXPECT_EQ(Local("/AB"), FileDB::New);
    EXPECT_EQ(Local("/Ab"), FileDB::New);
    EXPECT_TRUE(HasRow("/" + GetConflictName("AB", 1)));
    EXPECT_TRUE(HasRow("/" + GetConflictName("Ab", 2)));
    EXPECT_EQ(Row("/" + GetConflictName("Ab", 2))["L_ID"], "/Ab");
}

TEST_F(LocalIndexTest, ChangesAreRecordedAsTheyMatter) {
    Local("/d", FileInfo::Folder, "", 0, 5);
    Local("/f", FileInfo::File, "", 3, 7);
    upDB->SetChangedStatus("/d");
    upDB->SetChangedStatus("/f");

    // Unchanged: nothing written.
    EXPECT_EQ(Local("/f", FileInfo::File, "", 3, 7), FileDB::None);
    EXPECT_EQ(Row("/f")["L_CHANGED"], "0");

    struct Step {
        const char* what;
        FakeFileInfo item;
        FileDB::EventType result;
        const char* changed;
    };
    FakeFileInfo firstHash = LocalEntry("/f", FileInfo::File, 3, 7);
    firstHash.WithHash("MD5", "h1");
    FakeFileInfo newTimeSameHash = LocalEntry("/f", FileInfo::File, 3, 8);
    newTimeSameHash.WithHash("MD5", "h1");
    FakeFileInfo newHash = LocalEntry("/f", FileInfo::File, 3, 8);
    newHash.WithHash("MD5", "h2");
    Step steps[] = {
        {"a first hash is not new content", firstHash, FileDB::Changed, "0"},
        {"a new time with an equal hash", newTimeSameHash, FileDB::Changed, "0"},
        {"a new hash", newHash, FileDB::Changed, "1"},
        {"a folder's new time", LocalEntry("/d", FileInfo::Folder, 0, 6), FileDB::Changed, "0"},
        {"a file without hash whose time changed", LocalEntry("/g", FileInfo::File, 1, 1),
         FileDB::New, "1"},
        {"", LocalEntry("/g", FileInfo::File, 1, 2), FileDB::Changed, "1"},
    };
    for (Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.item.GetID() == "/g" && step.result == FileDB::Changed) {
            upDB->SetChangedStatus("/g");
        }
        EXPECT_EQ(upDB->UpdateLocalFile(&step.item, ""), step.result);
        auto row = Row(step.item.GetID());
        EXPECT_EQ(row["L_CHANGED"], step.changed);
        EXPECT_EQ(row["L_MTIME"], std::to_string(step.item.GetModifiedTime()));
        EXPECT_EQ(row["L_HASH"], step.item.GetHashValue("MD5"));
    }
}

TEST_F(LocalIndexTest, AChainOfMovesKeepsItsFirstSource) {
    for (const char* folder : {"/a", "/b", "/c"}) Local(folder, FileInfo::Folder);
    Local("/a/f", FileInfo::File, "", 3, 7);
    EXPECT_EQ(Local("/b/f", FileInfo::File, "/a/f", 3, 7), FileDB::Changed);
    EXPECT_EQ(Row("/a/f")["L_DELETED"], "1");
    EXPECT_EQ(Row("/b/f")["L_FROM"], "/a/f");
    EXPECT_EQ(Local("/c/f", FileInfo::File, "/b/f", 3, 7), FileDB::Changed);
    EXPECT_EQ(Row("/c/f")["L_FROM"], "/a/f");
    EXPECT_EQ(Row("/c/f")["L_CHANGED"], "1");
    EXPECT_EQ(Row("/b/f")["L_DELETED"], "1");

    // A source that no live row has: a plain new item, nothing re-keyed.
    EXPECT_EQ(Local("/c/g", FileInfo::File, "/nowhere"), FileDB::New);
    EXPECT_EQ(Row("/c/g")["L_FROM"], "");
}

TEST_F(LocalIndexTest, AMovedFolderTakesItsContentsAlong) {
    RemoteFolder("rA", "A", "root");
    RemoteFile("rx", "x", "rA");
    for (const char* id : {"/A", "/A/y"}) Local(id, FileInfo::Folder);
    for (const char* id : {"/A/x", "/A/y/z"}) Local(id);

    EXPECT_EQ(Local("/B", FileInfo::Folder, "/A"), FileDB::Changed);
    auto x = Row("/B/x");
    EXPECT_EQ(x["L_ID"] + "|" + x["L_PID"] + "|" + x["L_CHANGED"] + x["L_DELETED"], "/B/x|/B|10");
    auto z = Row("/B/y/z");
    EXPECT_EQ(z["L_ID"] + "|" + z["L_PID"] + "|" + z["L_CHANGED"] + z["L_DELETED"],
              "/B/y/z|/B/y|10");
    EXPECT_FALSE(HasRow("/A/y/z"));
    EXPECT_FALSE(HasRow("/A/y"));
    // The old place of x is still wanted by its remote side.
    auto oldX = Row("/A/x");
    EXPECT_EQ(oldX["L_DELETED"] + oldX["L_CHANGED"] + "|" + oldX["L_FROM"] + "|" + oldX["R_ID"],
              "11||rx");
    EXPECT_EQ(Row("/B")["L_FROM"], "/A");
}

TEST_F(LocalIndexTest, AFolderIdWithWildcardsMovesOnlyItsOwnContents) {
    for (const char* id : {"/a_b", "/aXb", "/a%b", "/a_bc"}) Local(id, FileInfo::Folder);
    for (const char* id : {"/a_b/f", "/aXb/f", "/a%b/f", "/a_bc/f"}) Local(id);
    Local("/c", FileInfo::Folder, "/a_b");
    EXPECT_TRUE(HasRow("/c/f"));
    for (const char* kept : {"/aXb/f", "/a%b/f", "/a_bc/f"}) {
        EXPECT_EQ(Row(kept)["L_DELETED"], "0") << kept;
        EXPECT_EQ(Row(kept)["L_ID"], kept);
    }
    Local("/d", FileInfo::Folder, "/a%b");
    EXPECT_TRUE(HasRow("/d/f"));
    EXPECT_TRUE(HasRow("/aXb/f"));
}

TEST_F(LocalIndexTest, DeletionsRemoveWhatTheRemoteSideDoesNotHoldAndMarkTheRest) {
    // Never uploaded: the row and its subtree go.
    Local("/n", FileInfo::Folder);
    Local("/n/f");
    upDB->DeleteLocalFileFromDB("/n");
    EXPECT_FALSE(HasRow("/n"));
    EXPECT_FALSE(HasRow("/n/f"));

    // Present remotely: marked, nothing deleted.
    RemoteFolder("rR", "r", "root");
    Local("/r", FileInfo::Folder);
    Local("/r/f");
    upDB->DeleteLocalFileFromDB("/r");
    for (const char* path : {"/r", "/r/f"}) {
        EXPECT_EQ(Row(path)["L_DELETED"] + Row(path)["L_CHANGED"], "11") << path;
    }

    size_t rows = RowCount();
    upDB->DeleteLocalFileFromDB("");
    upDB->DeleteLocalFileFromDB("/unknown");
    EXPECT_EQ(RowCount(), rows);

    // Through an observation of the deleted item.
    Local("/g");
    EXPECT_EQ(LocalDeleted("/g", FileInfo::File), FileDB::Changed);
    EXPECT_FALSE(HasRow("/g"));
}
