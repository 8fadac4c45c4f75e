// A move or a creation into a folder that is new on the other side and not yet made on this
// one: the folder is made first, in the same pass, and the entry keeps its identity.

#include <unistd.h>

#include <cstdio>

#include "base/paths.h"
#include "engine_fixture.h"

namespace {

struct ParentCase {
    const char* name;
    bool bRemote;            // the side the folder was made and the file moved on
    const char* strFolders;  // the new folders, outermost first, ";"-separated
    const char* strTarget;   // where the file went
};

class ParentFirstTest : public EngineTest, public ::testing::WithParamInterface<ParentCase> {};

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The file sorts before its new folder ("/a.txt" < "/z-new"), so its row is decided first.
TEST_P(ParentFirstTest, AMoveIntoANewFolderMakesTheFolderFirst) {
    const ParentCase& c = GetParam();
    InStepFile("/a.txt", "content");
    const std::string fileId = RemoteId("/a.txt");
    const std::vector<std::string> folders = Split(c.strFolders);
    if (c.bRemote) {
        for (const std::string& folder : folders) RecordRemote(RemoteFolder(folder));
        memory.MoveFile(fileId, "a.txt", RemoteId(Dirname(c.strTarget)));
        RecordRemote(fileId);
    } else {
        for (const std::string& folder : folders) {
            MakeLocalFolder(folder);
            RecordLocal(folder);
        }
        ASSERT_EQ(rename((strLocalRoot + "/a.txt").c_str(), (strLocalRoot + c.strTarget).c_str()),
                  0);
        RecordLocal(c.strTarget, "/a.txt");
    }
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    EXPECT_EQ(Weight("/a.txt"), 0);
    EXPECT_EQ(Weight(c.strTarget), 0);
    EXPECT_EQ(ReadLocal(c.strTarget), "content");
    EXPECT_FALSE(LocalExists("/a.txt"));
    // Moved, not deleted and uploaded again: the service keeps the file's history.
    EXPECT_EQ(RemoteId(c.strTarget), fileId);
    EXPECT_TRUE(RemoteId("/a.txt").empty());
    for (const std::string& folder : folders) {
        Row row = RowOf(folder);
        EXPECT_EQ(row["L_CHANGED"], "0") << folder;
        EXPECT_EQ(row["R_CHANGED"], "0") << folder;
    }
    for (const LogRow& log : LogRows()) EXPECT_NE(log.strStatus, "failed") << log.strMessage;
}

INSTANTIATE_TEST_SUITE_P(
    EitherSide, ParentFirstTest,
    ::testing::Values(ParentCase{"remote", true, "/z-new", "/z-new/a.txt"},
                      ParentCase{"remote_two_levels", true, "/z-new;/z-new/in", "/z-new/in/a.txt"},
                      ParentCase{"local", false, "/z-new", "/z-new/a.txt"},
                      ParentCase{"local_two_levels", false, "/z-new;/z-new/in", "/z-new/in/a.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder that the other side moved in from elsewhere is not made anew: it is its own
// decision's to carry over, and the entry waits for it.
TEST_F(EngineTest, AFolderMovedInIsNotMadeAnew) {
    InStepFolder("/old");
    InStepFile("/a.txt", "content");
    const std::string folderId = RemoteId("/old");
    memory.MoveFile(folderId, "z-new", RemoteId("/"));
    memory.MoveFile(RemoteId("/a.txt"), "a.txt", folderId);
    RecordRemote(folderId);
    RecordRemote(RemoteId("/z-new/a.txt"));
    DecideAll();
    WaitIdle();
    DecideAll();
    WaitIdle();
    EXPECT_FALSE(LocalExists("/old"));
    EXPECT_EQ(ReadLocal("/z-new/a.txt"), "content");
    EXPECT_FALSE(LocalExists("/a.txt"));
}

// A move into a folder that the other side replaced by a file (the pair is held until a user
// settles it) is not carried over as a move: the moved entry stays in the held folder on the
// side that moved it, and its old place is decided alone.
TEST_F(EngineTest, AMoveIntoAFolderHeldAsAFileLeavesTheContentInTheFolder) {
    for (const bool bRemote : {true, false}) {
        SCOPED_TRACE(bRemote ? "moved on the remote side" : "moved on the local side");
        const std::string top = bRemote ? "/d-remote" : "/d-local";
        InStepFolder(top);
        InStepFile("/a.txt", "content");
        if (bRemote) {
            // Locally the folder became a file; remotely a file was added in it.
            ASSERT_EQ(rmdir((strLocalRoot + top).c_str()), 0);
            WriteLocal(top, "a file now");
            RecordLocal(top);
            RecordRemote(RemoteFile(top + "/new.txt", "new"));
            memory.MoveFile(RemoteId("/a.txt"), "a.txt", RemoteId(top));
            RecordRemote(RemoteId(top + "/a.txt"));
        } else {
            const std::string folderId = RemoteId(top);
            memory.Delete(folderId);
            RecordRemote(folderId);
            RecordRemote(RemoteFile(top, "a file now"));
            WriteLocal(top + "/new.txt", "new");
            RecordLocal(top + "/new.txt");
            ASSERT_EQ(
                rename((strLocalRoot + "/a.txt").c_str(), (strLocalRoot + top + "/a.txt").c_str()),
                0);
            RecordLocal(top + "/a.txt", "/a.txt");
        }
        EXPECT_THROW(Decide(top), std::runtime_error);
        Decide("/a.txt");
        WaitIdle();
        EXPECT_EQ(Weight("/a.txt"), 0);
        EXPECT_EQ(Weight(top + "/a.txt"), 0);
        if (bRemote) {
            EXPECT_EQ(memory.Lookup(RemoteId(top + "/a.txt")).strContent, "content");
        } else {
            EXPECT_EQ(ReadLocal(top + "/a.txt"), "content");
        }
        for (const LogRow& log : LogRows()) EXPECT_NE(log.strStatus, "failed") << log.strMessage;
    }
}

}  // namespace
