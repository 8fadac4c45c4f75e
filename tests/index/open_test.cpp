// Opening an index: its schema, its rules, its lock and what it is bound to.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/sqlite.h"
#include "index/index_damage.h"
#include "index_fixture.h"
#include "support/log_capture.h"
#include "temp_dir.h"

namespace {

// Creates, reopens, binds and damages index files, then reads back what they hold by querying the
// tables beside the calls under test. Most checks share the fixture's upDB, while those that need
// other rules or a damaged file open a FileDB of their own in a temporary folder. Both queries in
// Dump are ordered by key, so dumps taken before and after a reopening can be compared directly.
SqliteResult Dump(FileDB& db) {
    SqliteResult rows = db.FormatQuery("SELECT * FROM file_table ORDER BY PATH_KEY;");
    SqliteResult meta = db.FormatQuery("SELECT * FROM db_meta ORDER BY key;");
    rows.insert(rows.end(), meta.begin(), meta.end());
    return rows;
}

std::string Meta(FileDB& db, const std::string& key) {
    auto rows = db.BoundQuery("SELECT val FROM db_meta WHERE key = ?;", {key});
    return rows.empty() ? "<none>" : rows[0]["val"];
}

}  // namespace

TEST_F(IndexTest, NewIndexHasBothTablesFiveIndexesRulesAndRoot) {
    std::map<std::string, std::string> objects;
    for (auto& row : upDB->FormatQuery("SELECT type, name, sql FROM sqlite_master;")) {
        objects[row["name"]] = row["type"] + " " + row["sql"];
    }
    EXPECT_EQ(objects.count("db_meta"), 1u);
    ASSERT_EQ(objects.count("file_table"), 1u);
    // SQLite keeps the column text of CREATE TABLE as it was written, so the tabs and spaces
    // count: reformatting the schema statement makes this fail.
    EXPECT_NE(objects["file_table"].find("PATH_KEY \tTEXT PRIMARY KEY NOT NULL,PATH \t\tTEXT NOT "
                                         "NULL,L_ID \t\tTEXT DEFAULT NULL,L_NAME\t\tTEXT"),
              std::string::npos);
    EXPECT_NE(objects["file_table"].find("R_FROM\t\tTEXT\t\tDEFAULT '')"), std::string::npos);
    for (const char* index :
         {"L_ID_INDEX", "L_PID_INDEX", "R_ID_INDEX", "R_PID_INDEX", "IDX_UNSYNCED_KEY"}) {
        // A search for the last match limited to position 0 is a starts-with test. A missing index
        // yields an empty string from operator[] and fails here too.
        EXPECT_EQ(objects[index].rfind("index ", 0), 0u) << index;
    }
    EXPECT_NE(objects["IDX_UNSYNCED_KEY"].find("WHERE L_CHANGED = 1 OR R_CHANGED = 1"),
              std::string::npos);
    EXPECT_EQ(upDB->FormatQuery("PRAGMA table_info(file_table);").size(), 22u);
    EXPECT_EQ(Meta(*upDB, "nfc_enabled"), "0");
    EXPECT_EQ(Meta(*upDB, "case_insensitive"), "0");
    EXPECT_EQ(Meta(*upDB, "local_root"), dir.Path());

    // The root row: both ids, L_MTIME 0, the remote root's time, empty hashes, no flags.
    auto root = upDB->GetTableInfoByPath("/");
    EXPECT_EQ(root["PATH_KEY"], "/");
    EXPECT_EQ(root["L_ID"], "/");
    EXPECT_EQ(root["R_ID"], "root");
    EXPECT_EQ(root["L_MTIME"], "0");
    EXPECT_EQ(root["R_MTIME"], "1000");
    // The joined text is empty only if all four columns are.
    EXPECT_EQ(root["L_HASH"] + root["R_HASH"] + root["L_FROM"] + root["R_FROM"], "");
    EXPECT_EQ(root["L_CHANGED"] + root["R_CHANGED"] + root["L_DELETED"] + root["R_DELETED"],
              "0000");
    // Only the root may lack a parent on both sides.
    EXPECT_EQ(
        upDB->FormatQuery("SELECT * FROM file_table WHERE L_PID IS NULL AND R_PID IS NULL;").size(),
        1u);
}

TEST_F(IndexTest, NewIndexRecordsTheRulesInForce) {
    // The fixture's index was made with both rules off, so it is closed before the rules change.
    upDB.reset();
    PathRules onedrive(true, true);
    TempDir other;
    FileDB db(other / "2.sqlite");
    EXPECT_EQ(Meta(db, "nfc_enabled"), "1");
    EXPECT_EQ(Meta(db, "case_insensitive"), "1");
}

TEST_F(IndexTest, ReopeningWithTheSameRootsChangesNothing) {
    // A file row beside the root lets the comparison also show that reopening leaves ordinary rows
    // and their flags alone.
    FakeFileInfo file = LocalEntry("/f", FileInfo::File, 3, 7);
    upDB->UpdateLocalFile(&file, "");
    SqliteResult before = Dump(*upDB);
    Open();
    EXPECT_EQ(Dump(*upDB), before);
}

TEST_F(IndexTest, LikeTellsCaseAndTheSubtreeRangeHoldsOnlyWhatIsBelow) {
    // SQLite's LIKE ignores ASCII case by default and would answer 1 here; the index has to switch
    // that off on its connection.
    EXPECT_EQ(upDB->FormatQuery("SELECT 'A' LIKE 'a' AS r;")[0]["r"], "0");
    // In byte order "-" and "." come just before "/" and "0" just after it. So /a- and /a. sort
    // right below the keys that start with /a/, and /a0 right above them, where a range with a
    // wrong bound would catch them.
    for (const char* path : {"/a", "/a/b", "/a/b/c", "/ab", "/a0", "/a.", "/a-"}) {
        upDB->BoundQuery("INSERT INTO file_table (PATH_KEY, PATH) VALUES (?, ?);", {path, path});
    }
    // With false only the named row goes, which leaves /a/b/c without a parent row. The deletion
    // of /a with true must still reach it, so the subtree has to be found by key and not by
    // walking from parent to child.
    upDB->DeleteFilePathFromDB("/a/b", false);
    EXPECT_TRUE(HasRow("/a/b/c"));
    upDB->DeleteFilePathFromDB("/a", true);
    for (const char* gone : {"/a", "/a/b/c"}) EXPECT_FALSE(HasRow(gone)) << gone;
    for (const char* kept : {"/ab", "/a0", "/a.", "/a-", "/"}) EXPECT_TRUE(HasRow(kept)) << kept;
}

TEST_F(IndexTest, HeldLockKeepsOtherThreadsOutWhileTheHolderQueries) {
    upDB->FormatQuery("CREATE TABLE t (v INT);");
    std::promise<void> started;
    // Declared outside the block because a future from std::async waits for its thread when
    // destroyed. Inside, it would be destroyed before the lock, and wait for a thread that is
    // itself waiting for that lock.
    std::future<size_t> seen;
    {
        // The holder goes on calling upDB below, so the lock must let the thread that owns it in
        // again.
        auto lock = upDB->GetDBLock();
        upDB->FormatQuery("BEGIN;");
        upDB->FormatQuery("INSERT INTO t VALUES (1);");
        seen = std::async(std::launch::async, [&] {
            // Signalled before the query, since the query cannot return until the holder lets go,
            // and the holder is waiting for this signal.
            started.set_value();
            return upDB->FormatQuery("SELECT * FROM t;").size();
        });
        started.get_future().wait();
        // The other thread is on its way to the index: whatever it reads must come after
        // everything the holder does.
        for (int i = 0; i < 500; ++i) upDB->FormatQuery("INSERT INTO t VALUES (%d);", i);
        FakeFileInfo file = LocalEntry("/held");
        // This runs inside the transaction opened above, and SQLite refuses a BEGIN within
        // another, so the update has to cope with one that is already open.
        upDB->UpdateLocalFile(&file, "");
        upDB->FormatQuery("DELETE FROM t;");
        upDB->FormatQuery("INSERT INTO t VALUES (2);");
        upDB->FormatQuery("COMMIT;");
    }
    // The table grows from 1 row to 501, drops to 0 and ends with 1. A read in the middle of the
    // inserts or just after the delete would give another count.
    EXPECT_EQ(seen.get(), 1u);
}

TEST_F(IndexTest, EventTypeNames) {
    const char* names[] = {"None", "New", "Changed", "Moved", "Deleted"};
    // The numeric values are pinned along with the names, so reordering the enum fails here; at()
    // throws for a value without a name.
    for (int i = 0; i <= 4; ++i) {
        EXPECT_EQ(FileDB::mapEventTypeName.at(static_cast<FileDB::EventType>(i)), names[i]);
    }
}

TEST_F(IndexTest, ACurrentTableRegainsItsPartialIndex) {
    upDB->FormatQuery("DROP INDEX IDX_UNSYNCED_KEY;");
    // The table already exists at this point, so opening has to check for the index separately
    // from creating the table.
    Open();
    EXPECT_EQ(
        upDB->FormatQuery("SELECT name FROM sqlite_master WHERE name='IDX_UNSYNCED_KEY';").size(),
        1u);
}

TEST_F(IndexTest, RootsAreBoundToTheIndex) {
    FakeFileInfo localRoot = LocalEntry("/", FileInfo::Folder);
    FakeFileInfo fileRoot = LocalEntry("/", FileInfo::File);
    // A local root that is not a folder is refused.
    EXPECT_THROW(upDB->SetRoot(&fileRoot, &remoteRoot, dir.Path()), std::runtime_error);

    struct Case {
        const char* what;
        std::string remoteId;
        std::string localRootPath;
    } cases[] = {
        {"another remote root", "other", dir.Path()},
        {"another local folder", "root", "/srv/elsewhere"},
    };
    // Each case differs from the fixture's binding in one value only, so each check has to refuse
    // by itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileDB db(strPath);
        FakeFileInfo remote(c.remoteId, "My Drive", {}, FileInfo::Folder);
        LogCapture log;
        try {
            db.SetRoot(&localRoot, &remote, c.localRootPath);
            ADD_FAILURE() << "bound";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Root Changed");
        }
        // A refused binding must not leave a second root row behind.
        EXPECT_EQ(RowCount(), 1u);
    }

    // An index from before the local root was kept learns it at the next binding.
    upDB->FormatQuery("DELETE FROM db_meta WHERE key = 'local_root';");
    Open();
    EXPECT_EQ(Meta(*upDB, "local_root"), dir.Path());
}

TEST(IndexDamage, TheIndexsOwnFailureTellsADamagedFileFromOtherFailures) {
    TempDir dir;
    { FileDB healthy(dir / "schema.sqlite"); }
    // Junk over the schema's page, past the file header: the header still says SQLite.
    {
        std::string bytes = ReadTextFile(dir / "schema.sqlite");
        ASSERT_GT(bytes.size(), 4096u);
        // SQLite's file header takes bytes 0 to 99, and the first page ends at 4096 with the
        // default page size.
        for (size_t i = 100; i < 4096; ++i) bytes[i] = static_cast<char>(0xA5);
        WriteTextFile(dir / "schema.sqlite", bytes);
    }
    WriteTextFile(dir / "junk.sqlite", std::string(8192, 'J'));
    struct Case {
        std::string path;
        bool damaged;
    };
    // The last path lies in a folder that does not exist. Opening it fails as well, but says
    // nothing about the file's contents, so it must not count as damage.
    for (const Case& one : {Case{dir / "junk.sqlite", true}, Case{dir / "schema.sqlite", true},
                            Case{dir / "missing/index.sqlite", false}}) {
        SCOPED_TRACE(one.path);
        try {
            FileDB db(one.path);
            ADD_FAILURE() << "the index opened";
        } catch (const std::exception& error) {
            EXPECT_EQ(!IndexDamage(error).empty(), one.damaged) << error.what();
            if (one.damaged) {
                // For a damaged file the reported text is the exception's own message, unchanged.
                EXPECT_EQ(IndexDamage(error), error.what());
            }
        }
    }
}
