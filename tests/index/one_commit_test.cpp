// The record of one finished step in one commit: another connection sees all of its writes at
// once, a failing step keeps what ran before it failed, and no transaction stays open after.

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/sqlite.h"
#include "index_fixture.h"

namespace {

class OneCommitTest : public IndexTest {
  protected:
    void Write(const std::string& key, const std::string& value) {
        upDB->BoundQuery("INSERT OR REPLACE INTO db_meta VALUES (?, ?);", {key, value});
    }
    // What a reader on its own connection sees of `key`.
    std::string Seen(const std::string& key) {
        SqliteResult rows =
            reader.SendQuery("SELECT val FROM db_meta WHERE key = '%q';", key.c_str());
        return rows.empty() ? "<none>" : rows[0]["val"];
    }

    Sqlite reader{strPath};
};

TEST_F(OneCommitTest, OtherConnectionsSeeTheWritesTogether) {
    upDB->InOneCommit([&] {
        Write("a", "1");
        Write("b", "2");
        EXPECT_EQ(Seen("a"), "<none>");
    });
    EXPECT_EQ(Seen("a"), "1");
    EXPECT_EQ(Seen("b"), "2");
}

TEST_F(OneCommitTest, AFailureKeepsWhatRanAndLeavesNoTransactionOpen) {
    EXPECT_THROW(upDB->InOneCommit([&] {
        Write("a", "1");
        upDB->FormatQuery("SELECT * FROM no_such_table;");
        Write("b", "2");
    }),
                 std::runtime_error);
    EXPECT_EQ(Seen("a"), "1");
    EXPECT_EQ(Seen("b"), "<none>");
    // The next write commits on its own.
    Write("c", "3");
    EXPECT_EQ(Seen("c"), "3");
}

TEST_F(OneCommitTest, InsideAnOpenTransactionTheBodyJoinsIt) {
    upDB->FormatQuery("BEGIN;");
    upDB->InOneCommit([&] { Write("a", "1"); });
    EXPECT_EQ(Seen("a"), "<none>");
    upDB->FormatQuery("COMMIT;");
    EXPECT_EQ(Seen("a"), "1");
}

}  // namespace
