// The hash type that the index's hashes are of: an index written under another type than the
// one in force is compared by size and time until each side records a hash again, never taken
// for new content everywhere.

#include <gtest/gtest.h>

#include <string>

#include "base/hashes.h"
#include "base/sqlite.h"
#include "index_fixture.h"
#include "support/log_capture.h"

namespace {

// The hash of `text` in the storage interface's type `type`, as a service would give it.
std::string HashOf(const std::string& type, const std::string& text) {
    ContentHash::Kind kind;
    if (!ContentHash::KindOf(type, kind)) return "";
    ContentHash hash(kind);
    hash.Update(text.data(), text.size());
    return hash.Text();
}

class HashTypeTest : public IndexTest {
  protected:
    // Each test opens the index under the type it needs.
    void SetUp() override {}

    // The file "/f" of `content` (4 bytes, time 9) on both sides with hashes of `type`, in
    // step, as the index of a task under that type holds it; then the index is closed.
    void WriteInStep(const std::string& type, const std::string& content) {
        PathRules written(false, false, type);
        Open();
        FakeFileInfo remote = Remote("rf", "f", {"root"}, FileInfo::File, 4, 9);
        remote.WithHash(type, HashOf(type, content));
        upDB->UpdateRemoteFile(&remote, "");
        FakeFileInfo local = LocalEntry("/f", FileInfo::File, 4, 9);
        local.WithHash(type, HashOf(type, content));
        upDB->UpdateLocalFile(&local, "");
        upDB->FormatQuery("UPDATE file_table SET L_CHANGED = 0, R_CHANGED = 0;");
        ASSERT_TRUE(FileDB::SidesAgree(Row("/f")));
        upDB.reset();
    }

    std::string Meta(const std::string& key) {
        auto rows = upDB->BoundQuery("SELECT val FROM db_meta WHERE key = ?;", {key});
        return rows.empty() ? "<none>" : rows[0]["val"];
    }
};

}  // namespace

// A personal OneDrive task's index holds SHA-1 hashes; the drive is now compared by
// QuickXorHash. Nothing changed on either side: the first records under the new type find no
// new content, and a real change afterwards is still one.
TEST_F(HashTypeTest, AnIndexOfAnotherTypeIsNotTakenForNewContent) {
    WriteInStep("SHA1", "abcd");
    PathRules now(false, false, "QXOR");
    Open();
    EXPECT_EQ(Meta("hash_type"), "QXOR");
    auto row = Row("/f");
    EXPECT_EQ(row["L_HASH"] + row["R_HASH"], "");
    EXPECT_TRUE(FileDB::SidesAgree(row));

    const std::string qxor = HashOf("QXOR", "abcd");
    FakeFileInfo remote = Remote("rf", "f", {"root"}, FileInfo::File, 4, 9);
    remote.WithHash("QXOR", qxor);
    upDB->UpdateRemoteFile(&remote, "");
    FakeFileInfo local = LocalEntry("/f", FileInfo::File, 4, 9);
    local.WithHash("QXOR", qxor);
    upDB->UpdateLocalFile(&local, "");
    row = Row("/f");
    EXPECT_EQ(row["R_HASH"], qxor);
    EXPECT_EQ(row["L_HASH"], qxor);
    EXPECT_EQ(row["L_CHANGED"] + row["R_CHANGED"], "00");
    EXPECT_TRUE(FileDB::SidesAgree(row));

    // Other content of the same size and time, told by the new type's hash.
    remote.WithHash("QXOR", HashOf("QXOR", "wxyz"));
    upDB->UpdateRemoteFile(&remote, "");
    EXPECT_EQ(Row("/f")["R_CHANGED"], "1");
}

TEST_F(HashTypeTest, WhatAReopenedIndexKeepsOfItsHashes) {
    struct Case {
        const char* what;
        const char* written;
        bool recorded;  // the index holds the type it was written under
        const char* opened;
        bool kept;
        const char* meta;
    } cases[] = {
        {"the same type", "SHA1", true, "SHA1", true, "SHA1"},
        {"another type", "QXOR", true, "MD5", false, "MD5"},
        // Indexes from before the type was recorded.
        {"unrecorded, of the type in force", "MD5", false, "MD5", true, "MD5"},
        {"unrecorded, of the type in force (QuickXorHash)", "QXOR", false, "QXOR", true, "QXOR"},
        {"unrecorded, of another type", "SHA1", false, "QXOR", false, "QXOR"},
        // A program that is not the daemon, or a daemon before its sign-in.
        {"no type in force", "SHA1", true, "", true, "SHA1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        strPath = dir / (std::to_string(++n) + ".sqlite");
        WriteInStep(c.written, "abcd");
        if (!c.recorded) {
            Sqlite db(strPath);
            db.Query("DELETE FROM db_meta WHERE key = 'hash_type';");
        }
        PathRules opened(false, false, c.opened);
        Open();
        const std::string hash = HashOf(c.written, "abcd");
        auto row = Row("/f");
        EXPECT_EQ(row["L_HASH"], c.kept ? hash : "");
        EXPECT_EQ(row["R_HASH"], c.kept ? hash : "");
        EXPECT_EQ(row["L_CHANGED"] + row["R_CHANGED"], "00");
        EXPECT_EQ(Meta("hash_type"), c.meta);
        upDB.reset();
    }
}

// Said once, not for each such file.
TEST_F(HashTypeTest, RemoteFilesWithoutAHashAreNamedOnceInTheLog) {
    PathRules now(false, false, "QXOR");
    Open();
    LogCapture log;
    for (const char* id : {"r1", "r2"}) {
        FakeFileInfo remote = Remote(id, id, {"root"}, FileInfo::File, 4, 9);
        upDB->UpdateRemoteFile(&remote, "");
    }
    FakeFileInfo hashed = Remote("r3", "r3", {"root"}, FileInfo::File, 4, 9);
    hashed.WithHash("QXOR", HashOf("QXOR", "abcd"));
    upDB->UpdateRemoteFile(&hashed, "");
    const std::string text = log.Text();
    const std::string note =
        "Remote files without a QXOR hash, r1 the first, are compared by size "
        "and time";
    const size_t at = text.find(note);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("Remote files without", at + 1), std::string::npos);
}
