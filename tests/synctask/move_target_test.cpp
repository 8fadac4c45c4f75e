// A local move into a folder that the service deleted or moved before the index heard of it
// (a folder trashed on Drive is played end to end, against the service's fake). The move is not
// made into that folder; the folder's state is recorded, and the passes that follow keep the file
// on both sides, out of the trash, with nothing failed.

#include <cstdio>
#include <functional>
#include <string>

#include "engine_fixture.h"

namespace {

struct TargetCase {
    const char* name;
    // What the service does to the folder "/d" meanwhile, given its id and the task's folder.
    std::function<void(MemoryFileSystem&, const std::string&, const std::string&)> change;
    // Where the moved file is in the end, on both sides.
    const char* path;
};

class MoveTargetTest : public EngineTest, public ::testing::WithParamInterface<TargetCase> {
  protected:
    // Passes of the sync loop until no row is left to decide.
    void Settle() {
        for (int pass = 0;
             pass < 6 && !Db().FormatQuery("SELECT PATH FROM file_table WHERE L_CHANGED=1 OR "
                                           "R_CHANGED=1;")
                              .empty();
             ++pass) {
            EXPECT_TRUE(DecideAll().empty());
            WaitIdle();
        }
    }
};

TEST_P(MoveTargetTest, TheMovedFileIsKeptWithNothingFailed) {
    const TargetCase& c = GetParam();
    InStepFolder("/d");
    InStepFile("/a", "kept");
    c.change(memory, RemoteId("/d"), RemoteId("/"));
    ASSERT_EQ(std::rename((strLocalRoot + "/a").c_str(), (strLocalRoot + "/d/a").c_str()), 0);
    RecordLocal("/d/a", "/a");
    RecordLocal("/a");
    Settle();

    const std::string id = RemoteId(c.path);
    ASSERT_FALSE(id.empty()) << "the moved file is not on the service at " << c.path;
    EXPECT_EQ(memory.Lookup(id).strContent, "kept");
    EXPECT_EQ(ReadLocal(c.path), "kept");
    EXPECT_TRUE(T().mFailed.empty());
    for (const LogRow& row : LogRows()) {
        EXPECT_NE(row.strStatus, "failed")
            << row.strEvent << " " << row.strPath << ": " << row.strMessage;
    }
}

const TargetCase kTargetCases[] = {
    {"deleted", [](MemoryFileSystem& m, const std::string& d, const std::string&) { m.Delete(d); },
     "/d/a"},
    {"moved",
     [](MemoryFileSystem& m, const std::string& d, const std::string& root) {
         m.MoveFile(d, "e", root);
     },
     "/e/a"},
};

// The service renames a folder and moves a file into it; the file's move is taken first, when
// the folder is still under its old name on disk. Nothing is recorded for the folder's new name
// before the engine's own rename makes it: the rename takes the row that holds the service's
// side, and the passes come to rest with the file in the renamed folder.
TEST_F(MoveTargetTest, AFolderRenamedByTheServiceIsNotRecordedBeforeItsRenameIsMade) {
    InStepFolder("/old");
    InStepFile("/b", "kept");
    const std::string folder = RemoteId("/old");
    memory.MoveFile(folder, "new", RemoteId("/"));
    memory.MoveFile(RemoteId("/b"), "b", folder);
    RecordRemote(folder);
    RecordRemote(RemoteId("/new/b"));

    Decide("/new/b");
    WaitIdle();
    EXPECT_FALSE(LocalExists("/new"));
    Settle();

    EXPECT_EQ(ReadLocal("/new/b"), "kept");
    EXPECT_FALSE(LocalExists("/old"));
    EXPECT_EQ(Db().FormatQuery("SELECT PATH FROM file_table WHERE L_ID='/new';").size(), 1u);
    EXPECT_EQ(
        Db().BoundQuery("SELECT R_ID FROM file_table WHERE PATH='/new';", {}).at(0).at("R_ID"),
        folder);
    EXPECT_TRUE(
        Db().FormatQuery("SELECT PATH FROM file_table WHERE L_CHANGED=1 OR R_CHANGED=1;").empty());
    EXPECT_TRUE(T().mFailed.empty());
}

INSTANTIATE_TEST_SUITE_P(Folder, MoveTargetTest, ::testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
