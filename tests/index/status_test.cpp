// When the two sides of a row agree again, and the engine's row queries.

#include <gtest/gtest.h>

#include <system_error>

#include "index_fixture.h"

namespace {

// Checks when a row's two sides count as agreeing and how rows are looked up, against a real index
// table. Put seeds each row as changed and moved on both sides, so a test can tell from what is
// left whether the row was cleared, kept or removed. Rows are read back after each call, because
// the effect lands in the table and not in the map passed in.
class ChangeStatusTest : public IndexTest {
  protected:
    // Writes one row with both sides as given; empty ids are stored as NULL.
    void Put(const std::string& path, const std::string& lid, int ltype, long lsize, long lmtime,
             const std::string& lhash, int ldeleted, const std::string& rid, int rtype, long rsize,
             long rmtime, const std::string& rhash, int rdeleted) {
        auto id = [](const std::string& v) { return v.empty() ? SqlValue(nullptr) : SqlValue(v); };
        // Values bind by position, and the type comes after size and time here, unlike in the
        // parameter list. The literal 1s and the old places '/old' and 'rold' are the marks that
        // clearing must reset.
        upDB->BoundQuery(
            "INSERT OR REPLACE INTO file_table VALUES (?, ?, ?, 'n', '/', ?, ?, ?, ?, 1, ?, "
            "'/old', ?, 'n', 'root', ?, ?, ?, ?, 1, ?, 'rold');",
            {path, path, id(lid), lsize, lmtime, ltype, lhash, ldeleted, id(rid), rsize, rmtime,
             rtype, rhash, rdeleted});
    }
};

}  // namespace

TEST_F(ChangeStatusTest, AgreementDecidesFromTheRowItself) {
    // Equal hashes outweigh size and time: 5 against 6 bytes with "h" on both sides is cleared.
    // With a hash missing, size and time decide, except that a document's size of 0 is not held
    // against the file's 5.
    struct Case {
        const char* what;
        const char* lid;
        int ltype;
        long lsize, lmtime;
        const char* lhash;
        int ldeleted;
        const char* rid;
        int rtype;
        long rsize, rmtime;
        const char* rhash;
        int rdeleted;
        bool bResult;
        const char* after;  // "cleared", "kept" or "removed"
    } cases[] = {
        {"local side only", "/x", 0, 1, 1, "", 0, "", 0, 0, 0, "", 0, false, "kept"},
        {"remote side only", "", 0, 0, 0, "", 0, "r", 0, 1, 1, "", 0, false, "kept"},
        {"both deleted", "/x", 0, 1, 1, "", 1, "r", 0, 1, 1, "", 1, true, "removed"},
        {"seen remotely, then deleted", "", 0, 0, 0, "", 0, "r", 0, 1, 1, "", 1, true, "removed"},
        {"folders with other times", "/x", 1, 0, 1, "", 0, "r", 1, 0, 2, "", 0, true, "cleared"},
        {"folder against file", "/x", 1, 0, 1, "", 0, "r", 0, 0, 1, "", 0, false, "kept"},
        {"equal hashes, other times", "/x", 0, 5, 1, "h", 0, "r", 0, 5, 2, "h", 0, true, "cleared"},
        {"different hashes", "/x", 0, 5, 1, "h", 0, "r", 0, 5, 1, "g", 0, false, "kept"},
        {"no L_HASH, equal times", "/x", 0, 5, 1, "", 0, "r", 0, 5, 1, "g", 0, true, "cleared"},
        {"no L_HASH, other times", "/x", 0, 5, 1, "", 0, "r", 0, 5, 2, "g", 0, false, "kept"},
        {"other sizes, no hashes", "/x", 0, 5, 1, "", 0, "r", 0, 6, 1, "", 0, false, "kept"},
        {"other sizes, equal hashes", "/x", 0, 5, 1, "h", 0, "r", 0, 6, 2, "h", 0, true, "cleared"},
        {"file against document", "/x", 0, 5, 1, "", 0, "r", 2, 0, 1, "", 0, true, "cleared"},
        {"file against newer document", "/x", 0, 5, 1, "", 0, "r", 2, 0, 2, "", 0, false, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replacing the row lets each case start afresh, whether the one before kept or removed
        // it.
        Put("/x", c.lid, c.ltype, c.lsize, c.lmtime, c.lhash, c.ldeleted, c.rid, c.rtype, c.rsize,
            c.rmtime, c.rhash, c.rdeleted);
        auto row = Row("/x");
        EXPECT_EQ(upDB->UpdateChangedStatus(row), c.bResult);
        auto after = Row("/x");
        // An untouched row reads "11/oldrold"; only two zeros and two empty origins give "00", so
        // a half-cleared row counts as kept.
        std::string state =
            after.empty() ? "removed"
            : after["L_CHANGED"] + after["R_CHANGED"] + after["L_FROM"] + after["R_FROM"] == "00"
                ? "cleared"
                : "kept";
        EXPECT_EQ(state, c.after);
    }
}

TEST_F(ChangeStatusTest, AFolderGoneOnBothSidesTakesItsSubtree) {
    Put("/d", "/d", 1, 0, 0, "", 1, "rd", 1, 0, 0, "", 1);
    Put("/d/f", "/d/f", 0, 1, 1, "", 0, "rf", 0, 1, 1, "", 0);
    // Shares the prefix "/d" but is no child of it, so a subtree match without the slash would
    // wrongly take it.
    Put("/dd", "/dd", 0, 1, 1, "", 0, "", 0, 0, 0, "", 0);
    EXPECT_TRUE(upDB->UpdateChangedStatus(std::string("/d")));
    EXPECT_FALSE(HasRow("/d/f"));
    EXPECT_TRUE(HasRow("/dd"));
    EXPECT_FALSE(upDB->UpdateChangedStatus(std::string("/nothing")));

    // Cleared without a test, even when the sides differ; a missing path is no failure.
    Put("/m", "/m", 1, 0, 1, "", 0, "rm", 0, 0, 1, "", 0);
    upDB->SetChangedStatus("/m");
    EXPECT_EQ(Row("/m")["L_CHANGED"] + Row("/m")["R_CHANGED"] + Row("/m")["R_FROM"], "00");
    upDB->SetChangedStatus("/nothing");
}

TEST_F(ChangeStatusTest, RowQueries) {
    try {
        upDB->GetTableInfoByPath("/x");
        FAIL() << "found";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 2);
        // A prefix test, since system_error appends the error code's own text to the message.
        EXPECT_EQ(std::string(e.what()).rfind("Path /x not in DB.", 0), 0u);
    }
    Put("/a", "", 0, 0, 0, "", 0, "it's", 0, 1, 1, "", 0);
    Put("/b", "", 0, 0, 0, "", 0, "b", 0, 1, 1, "", 0);
    Put("/c", "", 0, 0, 0, "", 0, "c') OR ('1'='1", 0, 1, 1, "", 0);
    EXPECT_TRUE(upDB->GetTableInfoByRIDIn({}).empty());
    auto rows = upDB->GetTableInfoByRIDIn({"it's", "b", "missing"});
    ASSERT_EQ(rows.size(), 2u);
    // Pasted into a quoted IN list, this id would close it and add a condition true for every row;
    // bound as a value it matches one.
    EXPECT_EQ(upDB->GetTableInfoByRIDIn({"c') OR ('1'='1"}).size(), 1u);
    EXPECT_EQ(upDB->GetTableInfoByRID("it's").size(), 1u);
    // Put gives every row the remote parent 'root', hence all three.
    EXPECT_EQ(upDB->GetTableInfoByRemotePID("root").size(), 3u);
    EXPECT_EQ(upDB->GetTableInfoByPath("/a")["R_ID"], "it's");
}
