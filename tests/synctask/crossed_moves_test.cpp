// Folder moves that cross: /Y moved into /X here while the service moved /X into /Y. The
// local move is undone by a move back when that is safe, and the service's move carried
// over; otherwise nothing moves and both moves are set aside.

#include <cstdio>
#include <functional>

#include "engine_fixture.h"

namespace {

class CrossedMovesTest : public EngineTest {
  protected:
    void Cross() {
        InStepFolder("/X");
        InStepFile("/X/x", "xx");
        InStepFolder("/Y");
        InStepFile("/Y/y", "yy");
        const std::string idX = RemoteId("/X");
        Memory().MoveFile(idX, "X", RemoteId("/Y"));
        RecordRemote(idX);
        ASSERT_EQ(rename((strLocalRoot + "/Y").c_str(), (strLocalRoot + "/X/Y").c_str()), 0);
        RecordLocal("/X/Y", "/Y");
        RecordLocal("/Y");
        upLogDB->SendQuery("DELETE FROM log;");
    }
    // Passes as the sync loop makes them: changed rows in key order, without the rows of
    // failed entries and what lies below them; a pass ends at a decision that did not go
    // through.
    void Passes(int n) {
        for (int i = 0; i < n; ++i) {
            const std::map<std::string, FailedFileInfo> failed = T().GetFailedFileInfo();
            const auto parked = [&failed](const std::string& path) {
                for (const auto& [failedPath, info] : failed) {
                    if (path == failedPath || path.rfind(failedPath + "/", 0) == 0) return true;
                }
                return false;
            };
            SqliteResult rows = Db().FormatQuery(
                "SELECT * FROM file_table WHERE L_CHANGED=1 OR R_CHANGED=1 ORDER BY PATH_KEY;");
            for (auto& row : rows) {
                if (parked(row["PATH"])) continue;
                bool bDone = false;
                try {
                    bDone = T().Sync(row);
                } catch (const std::exception&) {
                }
                if (!bDone) break;
            }
            WaitIdle();
        }
    }
    std::string RemoteContent(const std::string& path) {
        const std::string id = RemoteId(path);
        return id.empty() ? "<none>" : Memory().Lookup(id).strContent;
    }
    std::string Events() {
        std::string text;
        for (auto& row : LogRows())
            text += row.strStatus + " " + row.strEvent + " " + row.strPath + ";";
        return text;
    }
    int ChangedRows() {
        return static_cast<int>(
            Db().FormatQuery("SELECT PATH FROM file_table WHERE L_CHANGED=1 OR R_CHANGED=1;")
                .size());
    }
    // Nothing moved on either side, nothing lost.
    void ExpectAsCrossed() {
        EXPECT_EQ(ReadLocal("/X/x"), "xx");
        EXPECT_EQ(ReadLocal("/X/Y/y"), "yy");
        EXPECT_EQ(RemoteContent("/Y/X/x"), "xx");
        EXPECT_EQ(RemoteContent("/Y/y"), "yy");
    }
};

TEST_F(CrossedMovesTest, TheLocalMoveIsUndoneAndTheServicesMoveCarriedOver) {
    Cross();
    Passes(6);
    EXPECT_FALSE(LocalExists("/X"));
    EXPECT_EQ(ReadLocal("/Y/y"), "yy");
    EXPECT_EQ(ReadLocal("/Y/X/x"), "xx");
    EXPECT_EQ(RemoteContent("/Y/X/x"), "xx");
    EXPECT_EQ(RemoteContent("/Y/y"), "yy");
    EXPECT_EQ(RemoteId("/X"), "");
    EXPECT_EQ(ChangedRows(), 0);
    EXPECT_TRUE(T().GetFailedFileInfo().empty());
    for (const char* path : {"/X", "/Y", "/X/Y", "/Y/X", "/X/x", "/Y/X/x"}) {
        EXPECT_EQ(Weight(path), 0) << path;
    }
    EXPECT_EQ(Events(), "done move /X/Y;done move /Y;done move /X;done move /Y/X;");
}

struct RefusedCase {
    const char* name;
    // Run after the moves crossed, before the first decision.
    std::function<void(CrossedMovesTest&)> meanwhile;
    // What is kept besides the crossed trees.
    std::function<void(CrossedMovesTest&)> check;
};

class RefusedUndoTest : public CrossedMovesTest,
                        public ::testing::WithParamInterface<RefusedCase> {};

const RefusedCase kRefused[] = {
    {"old place taken", [](CrossedMovesTest& t) { t.WriteLocal("/Y", "mine"); },
     [](CrossedMovesTest& t) { EXPECT_EQ(t.ReadLocal("/Y"), "mine"); }},
    {"edit inside the moved folder",
     [](CrossedMovesTest& t) {
         t.WriteLocal("/X/Y/y", "edited", 2000);
         t.RecordLocal("/X/Y/y");
     },
     [](CrossedMovesTest& t) { EXPECT_EQ(t.ReadLocal("/X/Y/y"), "edited"); }},
    {"new file inside the moved folder",
     [](CrossedMovesTest& t) {
         t.WriteLocal("/X/Y/n", "new");
         t.RecordLocal("/X/Y/n");
     },
     [](CrossedMovesTest& t) { EXPECT_EQ(t.ReadLocal("/X/Y/n"), "new"); }},
    {"unrecorded file inside the moved folder",
     [](CrossedMovesTest& t) { t.WriteLocal("/X/Y/n", "new"); },
     [](CrossedMovesTest& t) { EXPECT_EQ(t.ReadLocal("/X/Y/n"), "new"); }},
};

}  // namespace

TEST_P(RefusedUndoTest, MovesNothingAndSetsBothMovesAsideUntilAnEntryChanges) {
    Cross();
    GetParam().meanwhile(*this);
    Passes(6);
    GetParam().check(*this);
    EXPECT_EQ(RemoteContent("/Y/X/x"), "xx");
    EXPECT_EQ(ReadLocal("/X/x"), "xx");
    EXPECT_EQ(RemoteContent("/Y/y"), "yy");
    if (std::string(GetParam().name) != "edit inside the moved folder") {
        EXPECT_EQ(ReadLocal("/X/Y/y"), "yy");
    }
    EXPECT_FALSE(LocalExists("/Y/X"));
    std::map<std::string, FailedFileInfo> failed = T().GetFailedFileInfo();
    for (const char* path : {"/X", "/Y", "/X/Y", "/Y/X"}) {
        ASSERT_EQ(failed.count(path), 1u) << path;
        EXPECT_NE(failed.at(path).strErrorMsg.find("cycle"), std::string::npos);
    }
    // Tried once: the passes after it find both entries as they were.
    EXPECT_EQ(Events(), "failed move /X/Y;");
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedUndoTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) {
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

TEST_F(CrossedMovesTest, AnUndoRefusedForATakenPlaceIsTriedAgainOnceThePlaceIsFree) {
    Cross();
    WriteLocal("/Y", "mine");
    Passes(2);
    ExpectAsCrossed();
    // The indexer hears of the file at the old place, and then of its removal.
    RecordLocal("/Y");
    Passes(1);
    ExpectAsCrossed();
    ASSERT_EQ(std::remove((strLocalRoot + "/Y").c_str()), 0);
    RecordLocal("/Y");
    // The entries set aside come up again, as the loop brings them at times.
    T().ClearFailedFileInfo();
    Passes(6);
    EXPECT_EQ(ReadLocal("/Y/y"), "yy");
    EXPECT_EQ(ReadLocal("/Y/X/x"), "xx");
    EXPECT_FALSE(LocalExists("/X"));
    EXPECT_EQ(ChangedRows(), 0);
}
