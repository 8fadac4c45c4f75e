// A record that spans several rows (a folder's move with its contents, a folder's deletion
// with everything below it) lands whole or not at all: stopped between its rows, the index is
// as it was, in a transaction of its own or inside the caller's.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "base/kill_point.h"
#include "index_fixture.h"

namespace {

// Stops the record at whichever kill point it reaches.
void StopHere(const char* name) {
    throw std::runtime_error(std::string("stopped at ") + name);
}

class WholeRecordTest : public IndexTest {
  protected:
    // A folder "a" holding x and y/z, on both sides and in step.
    void SyncedTree() {
        Record(Remote("ra", "a", {"root"}, FileInfo::Folder));
        Record(Remote("rx", "x", {"ra"}, FileInfo::File, 4, 9));
        Record(Remote("ry", "y", {"ra"}, FileInfo::Folder));
        Record(Remote("rz", "z", {"ry"}, FileInfo::File, 4, 9));
        for (const char* id : {"/a", "/a/y"}) RecordLocal(LocalEntry(id, FileInfo::Folder));
        for (const char* id : {"/a/x", "/a/y/z"}) {
            RecordLocal(LocalEntry(id, FileInfo::File, 4, 9));
        }
        upDB->FormatQuery("UPDATE file_table SET L_CHANGED=0, R_CHANGED=0, L_FROM='', R_FROM='';");
    }
    void Record(FakeFileInfo entry, const std::string& syncPath = "", bool bOwnMove = false) {
        upDB->UpdateRemoteFile(&entry, syncPath, bOwnMove);
    }
    void RecordLocal(FakeFileInfo item, const std::string& source = "", bool bOwnMove = false) {
        upDB->UpdateLocalFile(&item, source, bOwnMove);
    }
    // Every row with every column, in key order.
    std::string Table() {
        std::string text;
        for (auto& row : upDB->FormatQuery("SELECT * FROM file_table ORDER BY PATH_KEY;")) {
            for (const auto& [column, value] : row) text += column + "=" + value + " ";
            text += "\n";
        }
        return text;
    }
    // Makes the next write of the row at `key` fail, as a full disk would.
    void FailWriteOf(const char* event, const std::string& key) {
        upDB->FormatQuery(
            "CREATE TEMP TRIGGER fail_write BEFORE %s ON main.file_table WHEN OLD.PATH_KEY = %Q "
            "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;",
            event, key.c_str());
    }
};

}  // namespace

TEST_F(WholeRecordTest, ARecordStoppedBetweenItsRowsLeavesTheIndexAsItWas) {
    struct Case {
        const char* what;
        // Sets the failure up: the kill point to stop at, or nullptr where a write fails.
        std::function<const char*()> arrange;
        std::function<void()> record;
    };
    auto stopAt = [](const char* point) { return [point] { return point; }; };
    auto failWriteOf = [this](const char* event) {
        return [this, event]() -> const char* {
            FailWriteOf(event, "/a/y/z");
            return nullptr;
        };
    };
    const Case cases[] = {
        {"a folder renamed on the service", stopAt("RemoteMoveChildren"),
         [this] { Record(Remote("ra", "b", {"root"}, FileInfo::Folder)); }},
        {"the engine's own move of a folder on the service", stopAt("RemoteMoveChildren"),
         [this] { Record(Remote("ra", "b", {"root"}, FileInfo::Folder), "/b", true); }},
        {"a folder renamed locally", stopAt("MoveLocalChildren"),
         [this] { RecordLocal(LocalEntry("/b", FileInfo::Folder), "/a"); }},
        {"the engine's own local move of a folder", stopAt("MoveLocalChildren"),
         [this] { RecordLocal(LocalEntry("/b", FileInfo::Folder), "/a", true); }},
        {"a local folder's deletion", failWriteOf("UPDATE"),
         [this] { upDB->DeleteLocalFileFromDB("/a"); }},
        {"a folder's rows taken out", failWriteOf("DELETE"),
         [this] { upDB->DeleteFilePathFromDB("/a", true); }},
    };
    for (const Case& c : cases) {
        for (bool bCallersTransaction : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (bCallersTransaction ? ", in a transaction" : ""));
            upDB->FormatQuery("DELETE FROM file_table WHERE PATH_KEY <> '/';");
            SyncedTree();
            const std::string before = Table();
            const char* point = c.arrange();
            if (bCallersTransaction) {
                upDB->FormatQuery("BEGIN;");
                upDB->BoundQuery("INSERT OR REPLACE INTO db_meta VALUES ('caller', 'kept');", {});
            }
            try {
                std::unique_ptr<ScopedKillPointHandler> stop;
                if (point) stop = std::make_unique<ScopedKillPointHandler>(&StopHere);
                c.record();
                ADD_FAILURE() << "the record was not stopped";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), point ? std::string("stopped at ") + point : "disk trouble");
            }
            EXPECT_EQ(Table(), before);
            if (bCallersTransaction) {
                // The caller's transaction is still open and keeps what it wrote.
                upDB->FormatQuery("COMMIT;");
                EXPECT_EQ(upDB->FormatQuery("SELECT val FROM db_meta WHERE key = 'caller';").size(),
                          1u);
            }
            // Nothing is left open.
            EXPECT_THROW(upDB->FormatQuery("COMMIT;"), std::runtime_error);
            upDB->FormatQuery("DROP TRIGGER IF EXISTS fail_write;");
        }
    }
}
