// Fixed cases of the engine model: situations that random operations reach too rarely.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "engine_model.h"

namespace {

using Side = EngineModel::Side;

class EngineCase : public ::testing::Test {
  protected:
    EngineCase() : model(Quiet()) {}

    static EngineModel::Options Quiet() {
        EngineModel::Options options;
        options.bFaults = false;
        return options;
    }

    // Starts the task and lets it bring `files` (and their folders) to both sides.
    void StartInStep(const std::vector<std::string>& files) {
        model.Start();
        for (const std::string& path : files) {
            const std::string folder = path.substr(0, path.rfind('/'));
            if (!folder.empty() && !model.Tree(EngineModel::Local).count(folder)) {
                model.MakeFolder(EngineModel::Local, folder);
            }
            model.Write(EngineModel::Local, path, 100);
        }
        Kick();
        ASSERT_EQ(model.Tree(EngineModel::Local).size(), model.Tree(EngineModel::Remote).size());
    }

    // Wakes the loop and waits until it rests.
    void Kick() {
        model.Task().bNewEvent = true;
        ASSERT_TRUE(model.WaitIdle()) << model.Report();
    }

    std::string Content(Side side, const std::string& path) {
        const ModelTree tree = model.Tree(side);
        auto found = tree.find(path);
        return found == tree.end() ? "(absent)" : found->second.strContent;
    }

    EngineModel model;
};

TEST_F(EngineCase, VanishedLocalContentsDeleteNothingAndSyncOnReturn) {
    StartInStep({"/a", "/d/b"});
    const ModelTree remoteBefore = model.Tree(EngineModel::Remote);
    const std::string stash = model.LocalRoot() + "_stash";
    std::filesystem::create_directory(stash);
    std::atomic<bool> bGone{false};
    // The volume goes while an upload of a new file waits in the queue.
    model.Write(EngineModel::Local, "/n", 50);
    model.OnDecision([](const std::string& path) { return path == "/n"; },
                     [&](const std::string&) {
                         for (const char* name : {"/a", "/d", "/n"}) {
                             std::filesystem::rename(model.LocalRoot() + name, stash + name);
                         }
                         bGone = true;
                     });
    model.Task().bNewEvent = true;
    ASSERT_TRUE(model.WaitFor(
        [&] { return bGone && model.Task().GetStatus() == SyncStatus::LOST_LOCAL_FOLDER; }));
    // The loop keeps still while the root is lost.
    model.Task().bNewEvent = true;
    ASSERT_TRUE(model.WaitFor([&] { return !model.Task().bNewEvent; }));
    EXPECT_EQ(model.Tree(EngineModel::Remote).size(), remoteBefore.size());
    for (const auto& [path, node] : remoteBefore) {
        EXPECT_FALSE(model.Memory().Lookup(model.RemoteId(path)).bDeleted) << path;
    }

    // The contents come back; a completed local walk then lifts the hold.
    for (const char* name : {"/a", "/d", "/n"}) {
        std::filesystem::rename(stash + name, model.LocalRoot() + name);
    }
    model.Task().ResetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
    Kick();
    EXPECT_EQ(Content(EngineModel::Remote, "/n"), Content(EngineModel::Local, "/n"));
    EXPECT_TRUE(model.Quiet()) << model.Report();
}

class FolderDeletedWhileChanged : public EngineCase, public ::testing::WithParamInterface<Side> {};

TEST_P(FolderDeletedWhileChanged, FolderComesBackWithTheChangedFilesOnly) {
    const Side deleting = GetParam();
    const Side other = deleting == EngineModel::Local ? EngineModel::Remote : EngineModel::Local;
    StartInStep({"/d/keep", "/d/edit"});
    model.Remove(deleting, "/d");
    const std::string edited = model.Write(other, "/d/edit", 120);
    const std::string created = model.Write(other, "/d/new", 30);
    Kick();
    for (Side side : {EngineModel::Local, EngineModel::Remote}) {
        EXPECT_EQ(Content(side, "/d/edit"), edited) << SideName(side);
        EXPECT_EQ(Content(side, "/d/new"), created) << SideName(side);
        EXPECT_EQ(Content(side, "/d/keep"), "(absent)") << SideName(side);
    }
    EXPECT_TRUE(model.Quiet()) << model.Report();
}

INSTANTIATE_TEST_SUITE_P(EitherSide, FolderDeletedWhileChanged,
                         ::testing::Values(EngineModel::Local, EngineModel::Remote));

class ShortDownload : public EngineCase, public ::testing::WithParamInterface<bool> {};

TEST_P(ShortDownload, NothingIsPlacedOrSentBackAndALaterRunFetchesIt) {
    const bool bUpdate = GetParam();
    StartInStep({"/f"});
    const std::string before = Content(EngineModel::Local, "/f");
    const std::string path = bUpdate ? "/f" : "/g";
    const std::string content = model.Write(EngineModel::Remote, path, 4000);
    std::atomic<int> uploads{0};
    for (const char* op : {"PutFile", "UpdateFile"}) {
        MemoryFileSystem::Fault count;
        count.strOp = op;
        count.kind = MemoryFileSystem::Fault::Hook;
        count.hook = [&uploads] { ++uploads; };
        model.Memory().AddFault(count);
    }
    MemoryFileSystem::Fault cut;
    cut.strOp = "GetFile";
    cut.kind = MemoryFileSystem::Fault::ShortBody;
    model.Memory().AddFault(cut);
    Kick();
    EXPECT_EQ(Content(EngineModel::Local, path), bUpdate ? before : "(absent)");
    EXPECT_EQ(Content(EngineModel::Remote, path), content);
    EXPECT_EQ(uploads, 0);

    EXPECT_TRUE(model.Quiet()) << model.Report();
    EXPECT_EQ(Content(EngineModel::Local, path), content);
}

INSTANTIATE_TEST_SUITE_P(NewAndEdited, ShortDownload, ::testing::Bool());

class EditBeforeDelete : public EngineCase, public ::testing::WithParamInterface<Side> {};

TEST_P(EditBeforeDelete, TheEditIsKeptAndReachesTheOtherSide) {
    const Side deleting = GetParam();
    const Side losing = deleting == EngineModel::Local ? EngineModel::Remote : EngineModel::Local;
    StartInStep({"/f"});
    model.Remove(deleting, "/f");
    std::string edited;
    model.OnDecision([](const std::string& path) { return path == "/f"; },
                     [&](const std::string&) { edited = model.Write(losing, "/f", 300, true); });
    Kick();
    EXPECT_TRUE(model.Quiet()) << model.Report();
    ASSERT_FALSE(edited.empty());
    EXPECT_EQ(Content(EngineModel::Local, "/f"), edited);
    EXPECT_EQ(Content(EngineModel::Remote, "/f"), edited);
}

INSTANTIATE_TEST_SUITE_P(EitherSide, EditBeforeDelete,
                         ::testing::Values(EngineModel::Local, EngineModel::Remote));

class RemoteEditBeforeUpload : public EngineCase, public ::testing::WithParamInterface<bool> {};

TEST_P(RemoteEditBeforeUpload, TheBothChangedRuleDecides) {
    const bool bRemoteLater = GetParam();
    StartInStep({"/f"});
    const int64_t base = model.NextTime() + 10;
    const std::string local = model.NewContent(200);
    const std::string remote = model.NewContent(200);
    model.WriteContent(EngineModel::Local, "/f", local, bRemoteLater ? base : base + 5);
    model.OnDecision([](const std::string& path) { return path == "/f"; },
                     [&](const std::string&) {
                         model.WriteContent(EngineModel::Remote, "/f", remote,
                                            bRemoteLater ? base + 5 : base, true);
                     });
    Kick();
    model.FlushRecords();
    Kick();
    const std::string winner = bRemoteLater ? remote : local;
    EXPECT_EQ(Content(EngineModel::Local, "/f"), winner);
    EXPECT_EQ(Content(EngineModel::Remote, "/f"), winner);
}

INSTANTIATE_TEST_SUITE_P(EitherLater, RemoteEditBeforeUpload, ::testing::Bool());

TEST(EngineCaseWaiting, NeedsTheRealIndexers) {
    GTEST_SKIP() << "a restored remote root, a listing that misses live entries and one entry "
                    "in two folders need the real indexers and a side with several parents";
}

}  // namespace
