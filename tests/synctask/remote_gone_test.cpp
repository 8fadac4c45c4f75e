// A file deleted on the service without the index hearing of it: a local change of it still
// reaches the service (as a new file, under its new name when it moved), and nothing fails on
// the way. Services answer a read of such an entry either with an entry marked deleted or with
// "not found" (a 404 that the drivers raise as code 2); both are played here.

#include <cerrno>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "engine_fixture.h"

namespace {

using Fault = MemoryFileSystem::Fault;

Fault On(const char* op, const std::string& key, int code) {
    Fault fault;
    fault.strOp = op;
    fault.strKey = key;
    fault.iCode = code;
    fault.strText = "not found";
    return fault;
}

void Rename(EngineTest& t, const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename((t.strLocalRoot + from).c_str(), (t.strLocalRoot + to).c_str()), 0);
    t.RecordLocal(to, from);
    t.RecordLocal(from);
}

struct GoneCase {
    const char* name;
    // The local change made after the service lost "/f".
    std::function<void(EngineTest&)> change;
    // Where the local file is then, with what content; "" when it is gone on both sides.
    const char* path;
    const char* content;
};

const GoneCase kGoneCases[] = {
    {"edit",
     [](EngineTest& t) {
         t.WriteLocal("/f", "edited here", 2000);
         t.RecordLocal("/f");
     },
     "/f", "edited here"},
    {"rename", [](EngineTest& t) { Rename(t, "/f", "/g"); }, "/g", "kept"},
    {"move", [](EngineTest& t) { Rename(t, "/f", "/d/f"); }, "/d/f", "kept"},
    {"delete",
     [](EngineTest& t) {
         ASSERT_EQ(unlink((t.strLocalRoot + "/f").c_str()), 0);
         t.RecordLocal("/f");
     },
     "", ""},
};

void PrintTo(const GoneCase& c, std::ostream* out) {
    *out << c.name;
}

class RemoteGoneTest : public EngineTest,
                       public ::testing::WithParamInterface<std::tuple<GoneCase, bool>> {
  protected:
    // Passes of the sync loop until no row is left to decide.
    void Settle() {
        for (int pass = 0;
             pass < 4 && !Db().FormatQuery("SELECT PATH FROM file_table WHERE L_CHANGED=1 OR "
                                           "R_CHANGED=1;")
                              .empty();
             ++pass) {
            EXPECT_TRUE(DecideAll().empty());
            WaitIdle();
        }
    }
};

TEST_P(RemoteGoneTest, TheLocalChangeReachesTheServiceWithNothingFailed) {
    const auto& [c, bNotFound] = GetParam();
    InStepFolder("/d");
    InStepFile("/f", "kept");
    const std::string gone = RemoteId("/f");
    memory.Delete(gone);
    if (bNotFound) memory.AddFault(On("GetFileInfo", gone, ENOENT));
    c.change(*this);
    Settle();

    const std::string path = c.path;
    if (path.empty()) {
        EXPECT_FALSE(HasRow("/f"));
        EXPECT_FALSE(LocalExists("/f"));
    } else {
        const std::string id = RemoteId(path);
        ASSERT_FALSE(id.empty()) << "the local file never reached the service";
        EXPECT_NE(id, gone);
        EXPECT_EQ(memory.Lookup(id).strContent, c.content);
        EXPECT_EQ(ReadLocal(path), c.content);
        Row row = RowOf(path);
        EXPECT_EQ(row["R_ID"], id);
        EXPECT_EQ(row["L_CHANGED"] + row["R_CHANGED"], "00");
    }
    if (path != "/f") {
        EXPECT_TRUE(RemoteId("/f").empty());
    }
    EXPECT_TRUE(T().mFailed.empty());
    for (const LogRow& row : LogRows()) {
        EXPECT_NE(row.strStatus, "failed")
            << row.strEvent << " " << row.strPath << ": " << row.strMessage;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, RemoteGoneTest,
                         ::testing::Combine(::testing::ValuesIn(kGoneCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_NotFound" : "_ReadsDeleted");
                         });

// "Not found" from a write while a fresh read finds the entry there: a failure of the entry as
// any other, and nothing recorded as deleted.
TEST_F(EngineTest, NotFoundOfAnEntryThatIsThereCountsAsAFailure) {
    InStepFile("/e", "kept");
    InStepFile("/m", "kept");
    memory.AddFault(On("UpdateFile", RemoteId("/e"), ENOENT));
    memory.AddFault(On("MoveFile", RemoteId("/m"), ENOENT));
    WriteLocal("/e", "edited here", 2000);
    RecordLocal("/e");
    Rename(*this, "/m", "/n");
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    for (const char* path : {"/e", "/m"}) {
        EXPECT_GT(Weight(path), 0) << path;
        EXPECT_EQ(RowOf(path)["R_DELETED"], "0") << path;
    }
    EXPECT_EQ(memory.Lookup(RemoteId("/e")).strContent, "kept");
}

// The task's remote root answering "not found" is held as lost, never recorded as a deletion
// of everything below it.
TEST_F(EngineTest, AGoneRemoteRootIsHeldNotRecordedDeleted) {
    InStepFile("/f", "kept");
    memory.AddFault(On("GetFileInfo", strRemoteRoot, ENOENT));
    memory.AddFault(On("PutFile", "n", ENOENT));
    WriteLocal("/n", "new");
    RecordLocal("/n");
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    EXPECT_TRUE(T().IsTaskError(SyncStatus::LOST_REMOTE_FOLDER));
    EXPECT_EQ(RowOf("/")["R_DELETED"], "0");
    EXPECT_EQ(RowOf("/f")["R_DELETED"], "0");
}

}  // namespace
