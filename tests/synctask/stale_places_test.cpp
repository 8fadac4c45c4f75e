// Places the index still gives an entry that has left them: the engine's own writes, conflict
// names and creations below such a place must not keep the two sides apart for good.

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "engine_fixture.h"

namespace {

// A local side on which another process deletes every folder the engine makes right after it
// is made, and the local indexer records both before the engine records its own creation.
class FolderGoneAtOnce : public LocalFS {
  public:
    FolderGoneAtOnce(const std::string& root, std::function<void(const std::string&)> record)
        : LocalFS(root), fnRecord(std::move(record)) {}

    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override {
        std::unique_ptr<FileInfo> made = LocalFS::CreatFolder(std::move(name), parentID);
        fnRecord(made->GetID());
        EXPECT_EQ(rmdir((Root() + made->GetID()).c_str()), 0);
        fnRecord(made->GetID());
        return made;
    }

  private:
    std::function<void(const std::string&)> fnRecord;
};

// The deletion the indexer recorded is not covered by the engine's record of its creation:
// the row stays pending, and the next pass decides between the deletion and the service's
// new folder instead of leaving the two sides apart with nothing to do.
TEST_F(EngineTest, ALocalFolderDeletedRightAfterTheEngineMadeItIsNotRecordedAsThere) {
    const std::string folder = RemoteFolder("/db");
    RecordRemote(folder);
    const std::string root = T().pLocalFS->Root();
    T().upLocalFS = std::make_unique<FolderGoneAtOnce>(
        root, [this](const std::string& id) { RecordLocal(id); });
    T().pLocalFS = T().upLocalFS.get();
    T().pLocalFS->SetRunningFlag(&T().bTaskRunning);
    EXPECT_TRUE(Decide("/db"));
    Row row = RowOf("/db");
    EXPECT_EQ(row["L_DELETED"], "1");
    EXPECT_EQ(row["L_CHANGED"], "1");

    T().upLocalFS = std::make_unique<LocalFS>(root);
    T().pLocalFS = T().upLocalFS.get();
    T().pLocalFS->SetRunningFlag(&T().bTaskRunning);
    DecideAll();
    WaitIdle();
    row = RowOf("/db");
    EXPECT_EQ(row["L_CHANGED"] + row["R_CHANGED"], "00");
    EXPECT_EQ(LocalExists("/db"), !Memory().Lookup(folder).bDeleted);
}

// The engine's own folder made where the index still keeps a service entry that has moved
// away or been deleted meanwhile, unheard of: the folder takes its place, not a conflict name.
struct StaleHolder {
    const char* name;
    std::function<void(EngineTest&, const std::string&)> leave;
    // Where the holder is recorded afterwards; "" when it is gone.
    const char* movedTo;
};

class OwnFolderAtAStalePlace : public EngineTest,
                               public ::testing::WithParamInterface<StaleHolder> {};

TEST_P(OwnFolderAtAStalePlace, TakesThePlace) {
    const std::string holder = RemoteFile("/d", "theirs");
    RecordRemote(holder);
    GetParam().leave(*this, holder);
    ASSERT_TRUE(T().CreateRemoteFolder("d", RemoteId("/"), "/d"));
    const std::string folder = RemoteId("/d");
    EXPECT_EQ(RowOf("/d")["R_ID"], folder);
    EXPECT_TRUE(
        Db().BoundQuery("SELECT PATH FROM file_table WHERE PATH LIKE '%conflict%';", {}).empty());
    const std::string movedTo = GetParam().movedTo;
    if (movedTo.empty()) {
        EXPECT_TRUE(Db().GetTableInfoByRID(holder).empty());
    } else {
        EXPECT_EQ(RowOf(movedTo)["R_ID"], holder);
    }
}

INSTANTIATE_TEST_SUITE_P(
    MovedOrDeleted, OwnFolderAtAStalePlace,
    ::testing::Values(StaleHolder{"moved",
                                  [](EngineTest& t, const std::string& id) {
                                      t.Memory().MoveFile(id, "e", t.RemoteId("/"));
                                  },
                                  "/e"},
                      StaleHolder{
                          "deleted",
                          [](EngineTest& t, const std::string& id) { t.Memory().Delete(id); }, ""}),
    [](const ::testing::TestParamInfo<StaleHolder>& info) { return info.param.name; });

// The service deletes the entry at /b and puts another file there, and the feed reports the
// new file before the deletion: the index parks it under a conflict name, since /b is still
// held, and the next pass downloads it there.
class ParkedConflictName : public EngineTest {
  protected:
    void ParkTheirs() {
        const std::string old = RemoteId("/b");
        Memory().Delete(old);
        theirs = RemoteFile("/b", "theirs", 1500);
        RecordRemote(theirs);
        RecordRemote(old);
        SqliteResult parked = Db().GetTableInfoByRID(theirs);
        ASSERT_EQ(parked.size(), 1u);
        conflict = parked[0]["PATH"];
        ASSERT_NE(conflict, "/b");
        DecideAll();
        WaitIdle();
        ASSERT_EQ(ReadLocal(conflict), "theirs");
    }

    std::string theirs;
    std::string conflict;
};

// A local file of that name waits to go up. The index keeps the name for the local file for
// good, so the service file takes its conflict name on the service, and the local file goes up
// under its own name.
TEST_F(ParkedConflictName, AConflictNameHeldByALocalFileToGoUpIsTakenOnTheService) {
    InStepFile("/b", "old");
    WriteLocal("/b", "mine", 2000);
    RecordLocal("/b");
    ASSERT_NO_FATAL_FAILURE(ParkTheirs());

    EXPECT_TRUE(T().GiveBackConflictNames());
    DecideAll();
    WaitIdle();
    EXPECT_EQ(Memory().Lookup(theirs).strName, conflict.substr(1));
    const std::string mine = RemoteId("/b");
    ASSERT_FALSE(mine.empty());
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(Memory().Lookup(mine).strContent, "mine");
    EXPECT_EQ(ReadLocal("/b"), "mine");
    EXPECT_EQ(ReadLocal(conflict), "theirs");
    for (const std::string& path : {std::string("/b"), conflict}) {
        Row row = RowOf(path);
        EXPECT_EQ(row["L_CHANGED"] + row["R_CHANGED"], "00") << path;
    }
}

// The same for a local folder that comes back to the service for a new file in it.
TEST_F(ParkedConflictName, AConflictNameHeldByALocalFolderToComeBackIsTakenOnTheService) {
    InStepFolder("/b");
    WriteLocal("/b/n", "mine", 2000);
    RecordLocal("/b/n");
    ASSERT_NO_FATAL_FAILURE(ParkTheirs());

    EXPECT_TRUE(T().GiveBackConflictNames());
    DecideAll();
    WaitIdle();
    DecideAll();
    WaitIdle();
    EXPECT_EQ(Memory().Lookup(theirs).strName, conflict.substr(1));
    const std::string mine = RemoteId("/b/n");
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(Memory().Lookup(mine).strContent, "mine");
    EXPECT_EQ(ReadLocal(conflict), "theirs");
}

// A local file new in a folder whose service copy is recorded deleted, while the local folder
// stays: the decision asks for a listing, and the file waits its turn instead of asking again
// at every pass.
TEST_F(EngineTest, ANewFileUnderAFolderGoneFromTheServiceIsCountedAndWaits) {
    InStepFolder("/p");
    const std::string folder = RemoteId("/p");
    Memory().Delete(folder);
    RecordRemote(folder);
    ASSERT_EQ(RowOf("/p")["R_DELETED"], "1");
    WriteLocal("/p/n", "new");
    RecordLocal("/p/n");
    T().bReIndexRemote = false;
    Decide("/p/n");
    EXPECT_TRUE(T().bReIndexRemote);
    EXPECT_EQ(Weight("/p/n"), 1);
}

}  // namespace
