// Fixed cases of the engine model: situations that random operations reach too rarely.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "config/sqlite_log.h"
#include "daemon/state.h"
#include "engine_model.h"

namespace {

using Side = EngineModel::Side;

class EngineCase : public ::testing::Test {
  protected:
    EngineCase() : model(Quiet()) {}

    static EngineModel::Options Quiet() {
        EngineModel::Options options;
        options.bFaults = false;
        // The cases hold engine threads in real time until others get on.
        options.bTurns = false;
        return options;
    }

    // Starts the task and lets it bring `files` (and their folders) to both sides.
    void StartInStep(const std::vector<std::string>& files) {
        model.Start();
        for (const std::string& path : files) {
            for (size_t slash = path.find('/', 1); slash != std::string::npos;
                 slash = path.find('/', slash + 1)) {
                const std::string folder = path.substr(0, slash);
                if (!model.Tree(EngineModel::Local).count(folder)) {
                    model.MakeFolder(EngineModel::Local, folder);
                }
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

// The local root as the mount point of a volume.
class VanishingRoot : public EngineCase {
  protected:
    void SetUp() override {
        if (!Mount()) GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    }
    void TearDown() override {
        if (bMounted) umount2(model.LocalRoot().c_str(), MNT_DETACH);
    }
    bool Mount() {
        bMounted = mount("none", model.LocalRoot().c_str(), "tmpfs", 0, nullptr) == 0;
        return bMounted;
    }
    void Unmount() {
        if (umount(model.LocalRoot().c_str()) != 0) umount2(model.LocalRoot().c_str(), MNT_DETACH);
        bMounted = false;
    }
    // The volume's content as it was, put back on a fresh volume.
    void PutBack(const ModelTree& tree) {
        for (const auto& [path, node] : tree) {
            const std::string target = model.LocalRoot() + path;
            if (node.bFolder) {
                mkdir(target.c_str(), 0755);
                continue;
            }
            FILE* file = fopen(target.c_str(), "w");
            ASSERT_NE(file, nullptr) << target;
            fwrite(node.strContent.data(), 1, node.strContent.size(), file);
            fclose(file);
            struct timespec times[2] = {{node.i64MTime, 0}, {node.i64MTime, 0}};
            utimensat(AT_FDCWD, target.c_str(), times, 0);
        }
        for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
            if (!it->second.bFolder) continue;
            struct timespec times[2] = {{it->second.i64MTime, 0}, {it->second.i64MTime, 0}};
            utimensat(AT_FDCWD, (model.LocalRoot() + it->first).c_str(), times, 0);
        }
    }

    bool bMounted = false;
};

TEST_F(VanishingRoot, ContentsGoneDeleteNothingAndSyncOnReturn) {
    // A run holds its temporary folder, and with it a volume at the root, until it stops:
    // such a volume cannot go while the task runs.
    GTEST_SKIP() << "a volume at the root is held by the run's temporary folder";
    StartInStep({"/a", "/d/b"});
    const ModelTree remoteBefore = model.Tree(EngineModel::Remote);
    std::atomic<bool> bGone{false};
    ModelTree volume;
    // The volume goes while the upload of a new file is being decided.
    model.Write(EngineModel::Local, "/n", 50);
    model.OnDecision([](const std::string& path) { return path == "/n"; },
                     [&](const std::string&) {
                         volume = model.Tree(EngineModel::Local);
                         Unmount();
                         bGone = true;
                     });
    model.Task().bNewEvent = true;
    ASSERT_TRUE(model.WaitFor(
        [&] { return bGone && model.Task().GetStatus() == SyncStatus::LOST_LOCAL_FOLDER; }));
    // The task keeps still a while with the root lost.
    const auto until = Clock().SteadyNow() + std::chrono::seconds(60);
    ASSERT_TRUE(model.WaitFor([&] { return Clock().SteadyNow() > until; }));
    EXPECT_EQ(model.Tree(EngineModel::Remote).size(), remoteBefore.size());
    for (const auto& [path, node] : remoteBefore) {
        EXPECT_FALSE(model.Memory().Lookup(model.RemoteId(path)).bDeleted) << path;
    }

    // The volume comes back; the next complete walk lifts the hold.
    ASSERT_TRUE(Mount());
    PutBack(volume);
    ASSERT_TRUE(model.WaitFor([&] { return !model.Task().IsLostSyncRoot(); }));
    Kick();
    EXPECT_TRUE(model.Quiet()) << model.Report();
    EXPECT_EQ(Content(EngineModel::Remote, "/n"), Content(EngineModel::Local, "/n"));
    EXPECT_EQ(Content(EngineModel::Remote, "/d/b"), Content(EngineModel::Local, "/d/b"));
}

// Event-log rows of deletions.
int Deletions() {
    return static_cast<int>(
        upLogDB->SendQuery("SELECT LID FROM log WHERE EVENT_TYPE='delete';").size());
}

class RemoteRootTrashed : public EngineCase, public ::testing::WithParamInterface<bool> {};

TEST_P(RemoteRootTrashed, TheLocalTreeStaysAndBothSidesMeetOnRestore) {
    const bool bRestart = GetParam();
    StartInStep({"/a", "/d/b"});
    const ModelTree before = model.Tree(EngineModel::Local);
    const std::string root = model.RemoteId("/");
    model.Memory().Trash(root);
    ASSERT_TRUE(
        model.WaitFor([&] { return model.Task().IsTaskError(SyncStatus::LOST_REMOTE_FOLDER); }));
    if (bRestart) {
        model.Stop();
        model.Task().Start();
    }
    // A while with the root gone: the supervisor retries, the indexers poll.
    const auto until = Clock().SteadyNow() + std::chrono::seconds(300);
    ASSERT_TRUE(model.WaitFor([&] { return Clock().SteadyNow() > until; }));
    EXPECT_EQ(model.Tree(EngineModel::Local).size(), before.size());
    model.Memory().Restore(root);
    ASSERT_TRUE(model.WaitFor([&] { return !model.Task().IsLostSyncRoot(); }));
    Kick();
    EXPECT_TRUE(model.Quiet()) << model.Report();
    const ModelTree after = model.Tree(EngineModel::Local);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [path, node] : before) EXPECT_TRUE(after.count(path)) << path;
    EXPECT_EQ(Deletions(), 0);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutRestart, RemoteRootTrashed, ::testing::Bool());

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

// A full listing is forced: the stored cursor is no longer accepted.
void ForceFullListing(EngineModel& model) {
    model.Memory().ExpireCursorsBefore(model.Memory().LastSeq() + 1);
}

class FolderMovedDuringListing : public EngineCase, public ::testing::WithParamInterface<bool> {};

TEST_P(FolderMovedDuringListing, NoLocalCopyIsDeleted) {
    const bool bBeforeA = GetParam();
    StartInStep({"/A/s/f", "/B/g"});
    const std::string folder = model.RemoteId("/A/s");
    const std::string target = model.RemoteId("/B");
    // The folder moves just before one of the two folders is listed: whichever the listing
    // takes first, one order misses it in both.
    MemoryFileSystem::Fault move;
    move.strOp = "ListFolder";
    move.strKey = model.RemoteId(bBeforeA ? "/A" : "/B");
    move.iNth = 1;
    move.kind = MemoryFileSystem::Fault::Hook;
    move.hook = [&] { model.Memory().MoveFile(folder, "s", target); };
    model.Memory().AddFault(move);
    ForceFullListing(model);
    Kick();
    EXPECT_TRUE(model.Quiet()) << model.Report();
    EXPECT_EQ(Content(EngineModel::Local, "/B/s/f"), Content(EngineModel::Remote, "/B/s/f"));
    EXPECT_EQ(Deletions(), 0);
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, FolderMovedDuringListing, ::testing::Bool());

TEST_F(EngineCase, AnEntryInTwoFoldersIsWholeInBothAndStaysInTheOneItKeeps) {
    StartInStep({"/A/x", "/B/y"});
    const std::string content = model.NewContent(60000);
    model.WriteContent(EngineModel::Remote, "/A/e", content, model.NextTime());
    const std::string id = model.RemoteId("/A/e");
    model.Memory().AddParent(id, model.RemoteId("/B"));
    Kick();
    // Two downloads of one entry, each through its own temporary file.
    EXPECT_EQ(Content(EngineModel::Local, "/A/e"), content);
    EXPECT_EQ(Content(EngineModel::Local, "/B/e"), content);

    model.Memory().RemoveParent(id, model.RemoteId("/A"));
    ForceFullListing(model);
    Kick();
    EXPECT_EQ(Content(EngineModel::Local, "/B/e"), content);
    EXPECT_EQ(Content(EngineModel::Local, "/A/e"), "(absent)");
    EXPECT_TRUE(model.Quiet()) << model.Report();
}

TEST_F(EngineCase, AnEntryMissingFromItsListingIsNotDeleted) {
    StartInStep({"/A/x", "/B/y"});
    model.Memory().LeaveOutOfListings(model.RemoteId("/A/x"));
    ForceFullListing(model);
    Kick();
    EXPECT_NE(Content(EngineModel::Local, "/A/x"), "(absent)");
    EXPECT_EQ(Deletions(), 0);
    model.Memory().ClearListingFaults();
    EXPECT_TRUE(model.Quiet()) << model.Report();
}

// A new local file is decided for upload into a remote folder that a user has just deleted,
// before the feed tells the index. The service's "not found" must not leave the upload to be
// decided again at once, over and over: the folder comes back with the new file.
TEST_F(EngineCase, UploadIntoAFolderJustDeletedRemotelyBringsTheFolderBack) {
    StartInStep({"/d/keep"});
    std::atomic<int> puts{0};
    MemoryFileSystem::Fault count;
    count.strOp = "PutFile";
    count.strKey = "new";
    count.kind = MemoryFileSystem::Fault::Hook;
    count.hook = [&] { ++puts; };
    model.Memory().AddFault(count);
    // The feed is slow to tell: its next reading waits half a second.
    std::atomic<bool> bRemoved{false};
    MemoryFileSystem::Fault slowFeed;
    slowFeed.strOp = "ListChange";
    slowFeed.kind = MemoryFileSystem::Fault::Hook;
    slowFeed.hook = [&] {
        if (bRemoved.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    };
    model.Memory().AddFault(slowFeed);
    model.OnDecision([](const std::string& path) { return path == "/d/new"; },
                     [&](const std::string&) {
                         model.Remove(EngineModel::Remote, "/d");
                         bRemoved = true;
                     });
    const std::string created = model.Write(EngineModel::Local, "/d/new", 30);
    Kick();
    EXPECT_LE(puts.load(), 3);
    for (Side side : {EngineModel::Local, EngineModel::Remote}) {
        EXPECT_EQ(Content(side, "/d/new"), created) << SideName(side);
        EXPECT_EQ(Content(side, "/d/keep"), "(absent)") << SideName(side);
    }
    EXPECT_TRUE(model.Quiet()) << model.Report();
}

// Within one reading of the feed, a new remote file takes the name of a file deleted, or
// renamed, after the new one was made. The feed gives the new file as it is now, named like
// the other: the name is free once the page is read, so no conflict name is kept for it.
class NameFreedInTheFeedPage : public EngineCase, public ::testing::WithParamInterface<bool> {};

TEST_P(NameFreedInTheFeedPage, IsTakenWithoutAConflictName) {
    const bool bRenamed = GetParam();
    StartInStep({"/x"});
    const std::string kept = Content(EngineModel::Local, "/x");
    std::atomic<bool> bHold{true};
    MemoryFileSystem::Fault hold;
    hold.strOp = "ListChange";
    hold.kind = MemoryFileSystem::Fault::Hook;
    hold.hook = [&] {
        while (bHold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    model.Memory().AddFault(hold);
    const std::string content = model.Write(EngineModel::Remote, "/y", 80);
    if (bRenamed) {
        model.Move(EngineModel::Remote, "/x", "/z");
    } else {
        model.Remove(EngineModel::Remote, "/x");
    }
    model.Move(EngineModel::Remote, "/y", "/x");
    bHold = false;
    model.Memory().ClearFaults();
    Kick();
    EXPECT_TRUE(model.Quiet()) << model.Report();
    EXPECT_EQ(model.Tree(EngineModel::Local).size(), bRenamed ? 2u : 1u);
    EXPECT_EQ(Content(EngineModel::Local, "/x"), content);
    if (bRenamed) {
        EXPECT_EQ(Content(EngineModel::Local, "/z"), kept);
    }
}

INSTANTIATE_TEST_SUITE_P(DeletedOrRenamed, NameFreedInTheFeedPage, ::testing::Bool());

// The same for a file the index knows: it is written, the file holding its new name is
// deleted, and it is renamed onto that name, while a local file of that name waits to go up.
// The feed gives the written file as it is now (renamed) ahead of the deletion; applied first,
// it would be kept under a conflict name the service never shows, and the local file could
// never go up under the name the service holds for it.
TEST_F(EngineCase, AKnownFileRenamedOntoANameThePageFreesMeetsTheLocalFileThere) {
    StartInStep({"/a", "/b"});
    const std::string moved = model.RemoteId("/a");
    std::atomic<bool> bHold{true};
    MemoryFileSystem::Fault hold;
    hold.strOp = "ListChange";
    hold.kind = MemoryFileSystem::Fault::Hook;
    hold.hook = [&] {
        while (bHold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    model.Memory().AddFault(hold);
    model.Write(EngineModel::Remote, "/a", 90);
    model.Remove(EngineModel::Remote, "/b");
    model.Move(EngineModel::Remote, "/a", "/b");
    // The page is read and applied before the local file is decided on.
    std::atomic<bool> bApplied{false};
    model.OnDecision([](const std::string& path) { return path == "/b"; },
                     [&](const std::string&) {
                         bHold = false;
                         FileDB& db = *model.Task().upFileDB;
                         for (int i = 0; i < 2000 && !bApplied; ++i) {
                             bApplied = !db.BoundQuery(
                                               "SELECT PATH FROM file_table WHERE R_ID = "
                                               "? AND R_NAME = 'b' AND R_DELETED = 0;",
                                               {moved})
                                             .empty();
                             if (!bApplied)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         }
                     });
    model.Write(EngineModel::Local, "/b", 70);
    Kick();
    bHold = false;
    model.Memory().ClearFaults();
    EXPECT_TRUE(bApplied);
    EXPECT_TRUE(model.Quiet()) << model.Report();
}

// Names of the live entries directly in a remote folder, one per entry.
std::multiset<std::string> RemoteNames(EngineModel& model, const std::string& folder) {
    std::multiset<std::string> names;
    std::unique_ptr<FileList> list = model.Memory().ListFolder(model.RemoteId(folder));
    while (list->HasMore()) names.insert(list->Next()->GetName());
    return names;
}

// A file new on a service that allows two entries of one name is fetched, and a local file is
// renamed onto the fetched copy a second later: the copy it replaced goes from the service,
// which keeps one entry of that name.
TEST_F(EngineCase, ALocalRenameOntoAFetchedCopyLeavesOneEntryOfTheName) {
    model.Memory().bAllowDuplicateNames = true;
    StartInStep({"/x"});
    model.Write(EngineModel::Remote, "/\xc3\xa9", 80);
    Kick();
    ASSERT_NE(Content(EngineModel::Local, "/\xc3\xa9"), "(absent)");
    model.Move(EngineModel::Local, "/x", "/\xc3\xa9");
    Kick();
    EXPECT_TRUE(model.Quiet()) << model.Report();
    EXPECT_EQ(RemoteNames(model, "/").count("\xc3\xa9"), 1u);
}

// A local file is moved out of a folder while the service trashes that folder: the file's
// service copy goes with the trash, and the local file reaches the service at its new place.
TEST_F(EngineCase, AFileMovedOutOfAFolderTheServiceTrashesMeanwhileReachesTheService) {
    StartInStep({"/d/f", "/e/x"});
    const std::string file = model.RemoteId("/d/f");
    const std::string folder = model.RemoteId("/d");
    std::atomic<bool> bTrashed{false};
    MemoryFileSystem::Fault trash;
    trash.strOp = "MoveFile";
    trash.strKey = file;
    trash.kind = MemoryFileSystem::Fault::Hook;
    trash.hook = [&] {
        if (!bTrashed.exchange(true)) model.Memory().Trash(folder);
    };
    model.Memory().AddFault(trash);
    const std::string content = Content(EngineModel::Local, "/d/f");
    model.Move(EngineModel::Local, "/d/f", "/e/f");
    Kick();
    EXPECT_TRUE(bTrashed);
    EXPECT_TRUE(model.Quiet()) << model.Report();
    EXPECT_EQ(Content(EngineModel::Local, "/e/f"), content);
    EXPECT_EQ(Content(EngineModel::Remote, "/e/f"), content);
}

// The same through a full listing (a side without a feed): the deleted file is found unlisted
// only after its folder's listing, which already gave the new file under its name.
TEST_F(EngineCase, ANameFreedBeforeAListingIsTakenWithoutAConflictName) {
    model.Memory().bSupportChange = false;
    StartInStep({"/x"});
    model.Remove(EngineModel::Remote, "/x");
    const std::string content = model.Write(EngineModel::Remote, "/x", 80);
    model.Task().bReIndexRemote = true;
    Kick();
    EXPECT_TRUE(model.Quiet()) << model.Report();
    EXPECT_EQ(model.Tree(EngineModel::Local).size(), 1u);
    EXPECT_EQ(Content(EngineModel::Local, "/x"), content);
}

// The service keeps answering that a name is taken while a listing finds nothing there: the
// upload ends as a failed file instead of a listing after every pass.
TEST_F(EngineCase, AClashNoListingExplainsEndsAsAFailedFile) {
    StartInStep({"/x"});
    MemoryFileSystem::Fault clash;
    clash.strOp = "PutFile";
    clash.strKey = "n";
    clash.iCode = EEXIST;
    model.Memory().AddFault(clash);
    model.Write(EngineModel::Local, "/n", 50);
    Kick();
    const auto failed = model.Task().GetFailedFileInfo();
    EXPECT_EQ(failed.count("/n"), 1u);
    model.Memory().ClearFaults();
}

// A folder renamed inside a folder that is renamed at once after, before the engine looked:
// the inner rename is carried to the service as a move, nothing is left behind under the
// old name (two-way, and upload-only where nothing comes back down).
class RenameInsideRenamedFolder : public ::testing::TestWithParam<bool> {};

TEST_P(RenameInsideRenamedFolder, ReachesTheServiceAsOneMove) {
    EngineModel::Options options;
    options.bFaults = false;
    options.bTurns = false;
    options.bTwoWay = GetParam();
    EngineModel model(options);
    model.Start();
    model.MakeFolder(EngineModel::Local, "/a");
    model.MakeFolder(EngineModel::Local, "/a/b");
    const std::string content = model.Write(EngineModel::Local, "/a/b/f", 100);
    model.Task().bNewEvent = true;
    ASSERT_TRUE(model.WaitIdle()) << model.Report();
    const std::string folder = model.RemoteId("/a/b");
    model.Move(EngineModel::Local, "/a/b", "/a/c");
    model.Move(EngineModel::Local, "/a", "/d");
    model.Task().bNewEvent = true;
    ASSERT_TRUE(model.WaitIdle()) << model.Report();
    EXPECT_TRUE(model.Quiet()) << model.Report();
    const ModelTree remote = model.Tree(EngineModel::Remote);
    EXPECT_EQ(remote.count("/d/b"), 0u);
    ASSERT_EQ(remote.count("/d/c/f"), 1u);
    EXPECT_EQ(remote.at("/d/c/f").strContent, content);
    EXPECT_EQ(model.RemoteId("/d/c"), folder);
}

INSTANTIATE_TEST_SUITE_P(TwoWayOrUploadOnly, RenameInsideRenamedFolder, ::testing::Bool());

// A local file deleted while the engine uploads it, or moves its remote copy to it: the
// local indexer takes the row out before the engine records its write, and the deletion
// must still reach the service instead of the file coming back.
class DeletedDuringItsSync : public EngineCase, public ::testing::WithParamInterface<bool> {};

TEST_P(DeletedDuringItsSync, TheDeletionReachesTheService) {
    const bool bMove = GetParam();
    StartInStep({"/m"});
    std::atomic<bool> bDone{false};
    MemoryFileSystem::Fault fault;
    fault.strOp = bMove ? "MoveFile" : "PutFile";
    fault.kind = MemoryFileSystem::Fault::Hook;
    fault.hook = [&] {
        if (bDone.exchange(true)) return;
        model.Remove(EngineModel::Local, "/n");
        FileDB& db = *model.Task().upFileDB;
        for (int i = 0; i < 2000; ++i) {
            if (db.BoundQuery("SELECT PATH FROM file_table WHERE PATH_KEY='/n';", {}).empty()) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the local indexer kept the row of the deleted file";
    };
    model.Memory().AddFault(fault);
    if (bMove) {
        model.Move(EngineModel::Local, "/m", "/n");
    } else {
        model.Write(EngineModel::Local, "/n", 100);
    }
    Kick();
    EXPECT_TRUE(bDone);
    EXPECT_TRUE(model.Quiet()) << model.Report();
    EXPECT_EQ(Content(EngineModel::Local, "/n"), "(absent)");
    EXPECT_EQ(Content(EngineModel::Remote, "/n"), "(absent)");
}

INSTANTIATE_TEST_SUITE_P(UploadOrMove, DeletedDuringItsSync, ::testing::Bool());

// The service's indexer records a file new below a folder after the folder's deletion was
// decided and before it runs: the file waits to come down then, and the folder stays for it.
TEST_F(EngineCase, AFileRecordedAfterTheFoldersDeletionWasDecidedIsKept) {
    StartInStep({"/d/keep"});
    std::atomic<bool> bDone{false};
    std::string created;
    MemoryFileSystem::Fault fault;
    fault.strOp = "ListFolder";
    fault.strKey = model.RemoteId("/d");
    fault.kind = MemoryFileSystem::Fault::Hook;
    fault.hook = [&] {
        if (bDone.exchange(true)) return;
        created = model.Write(EngineModel::Remote, "/d/new", 30);
        FileDB& db = *model.Task().upFileDB;
        for (int i = 0; i < 2000; ++i) {
            if (!db.BoundQuery("SELECT PATH FROM file_table WHERE PATH_KEY='/d/new' AND "
                               "R_ID IS NOT NULL;",
                               {})
                     .empty()) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the service's indexer did not record the new file";
    };
    model.Memory().AddFault(fault);
    model.Remove(EngineModel::Local, "/d");
    Kick();
    EXPECT_TRUE(bDone);
    EXPECT_TRUE(model.Quiet()) << model.Report();
    for (Side side : {EngineModel::Local, EngineModel::Remote}) {
        EXPECT_EQ(Content(side, "/d/new"), created) << SideName(side);
        EXPECT_EQ(Content(side, "/d/keep"), "(absent)") << SideName(side);
    }
}

}  // namespace
