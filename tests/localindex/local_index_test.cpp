// The local indexer over a real folder: the tree index of a first run and of a restart, and
// the change loop following what the watcher reports.

#include <sys/inotify.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>

#include "local_index_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST_F(LocalIndexTest, FirstRunListsEveryFolderAndARestartListsNone) {
    BuildTree();
    Prepare();
    Stamp("/");
    RunTreeIndex();
    EXPECT_EQ(pFS->TakeListed(), (std::set<std::string>{"/", "/a", "/a/b", "/c"}));
    for (const char* path : {"/a", "/a/b", "/a/b/d.txt", "/a/e.txt", "/c/f.txt", "/top.txt"}) {
        EXPECT_TRUE(HasLiveRow(path)) << path;
    }
    EXPECT_FALSE(HasLiveRow("/#Recycle"));
    EXPECT_FALSE(HasLiveRow("/#Recycle/r"));
    // The root's own entry is recorded after the walk, so the next run sees it unchanged.
    EXPECT_EQ(RowOf("/")["L_MTIME"], std::to_string(kOld));
    EXPECT_EQ(Stop(), "");

    RunTreeIndex();
    EXPECT_EQ(pFS->TakeListed(), std::set<std::string>{});
    // Every known folder is watched again: a file added deep down is followed.
    Write("/a/b/later.txt", "later");
    EXPECT_TRUE(WaitFor([&] { return HasLiveRow("/a/b/later.txt"); }));
    EXPECT_EQ(Stop(), "");
}

// A restart reads every known entry again: through its folder, held open, with one status
// read each. Only a link is read by its path, to find where it leads.
TEST_F(LocalIndexTest, ARestartReadsKnownEntriesThroughTheirFolder) {
    BuildTree();
    ASSERT_EQ(symlink("e.txt", Abs("/a/link").c_str()), 0);
    Stamp("/a");
    Prepare();
    Stamp("/");
    RunTreeIndex();
    EXPECT_EQ(Stop(), "");
    pFS->TakeRead();
    pFS->TakeListed();

    Write("/a/b/d.txt", "edited, and longer than before");
    Stamp("/a/b/d.txt", kOld + 5);
    RunTreeIndex();
    EXPECT_EQ(pFS->TakeRead(), (std::set<std::string>{"/", "/a/link"}));
    EXPECT_EQ(pFS->TakeListed(), std::set<std::string>{});
    EXPECT_EQ(RowOf("/a/b/d.txt")["L_SIZE"], "30");
    EXPECT_EQ(RowOf("/a/link")["L_TYPE"], std::to_string(FileInfo::File));
    EXPECT_EQ(Stop(), "");
}

TEST_F(LocalIndexTest, EditAndAdditionWhileStoppedAreFound) {
    BuildTree();
    Prepare();
    Stamp("/");
    RunTreeIndex();
    EXPECT_EQ(Stop(), "");
    pFS->TakeListed();

    // The edited file's folder keeps its time: only the re-read of the file finds the edit.
    Write("/a/b/d.txt", "edited, and longer than before");
    Stamp("/a/b/d.txt", kOld + 5);
    Write("/c/g.txt", "new");

    RunTreeIndex();
    EXPECT_EQ(pFS->TakeListed(), std::set<std::string>{"/c"});
    Row edited = RowOf("/a/b/d.txt");
    EXPECT_EQ(edited["L_SIZE"], "30");
    EXPECT_EQ(edited["L_MTIME"], std::to_string(kOld + 5));
    EXPECT_EQ(edited["L_CHANGED"], "1");
    EXPECT_TRUE(HasLiveRow("/c/g.txt"));
    EXPECT_EQ(Stop(), "");
}

// Folder times have whole seconds: a file added later in the second that a folder was
// listed in leaves the folder's time as it was. Lost to the watcher (a crash before its
// record), it must still be found by the next run.
TEST_F(LocalIndexTest, FileAddedInTheSecondOfTheListingIsFoundByTheNextRun) {
    BuildTree();
    // A time not before the listing, as a folder changed in the listing's own second has.
    const int64_t listingSecond = time(nullptr) + 5;
    Stamp("/c", listingSecond);
    Prepare();
    Stamp("/");
    RunTreeIndex();
    EXPECT_EQ(Stop(), "");
    pFS->TakeListed();

    Write("/c/late.txt", "late");
    Stamp("/c", listingSecond);
    RunTreeIndex();
    EXPECT_EQ(pFS->TakeListed(), std::set<std::string>{"/c"});
    EXPECT_TRUE(HasLiveRow("/c/late.txt"));
    EXPECT_EQ(Stop(), "");

    // Once listed in a later second, the folder is trusted again.
    Stamp("/c", kOld);
    RunTreeIndex();
    EXPECT_EQ(Stop(), "");
    pFS->TakeListed();
    RunTreeIndex();
    EXPECT_EQ(pFS->TakeListed(), std::set<std::string>{});
    EXPECT_EQ(Stop(), "");
}

// Every entry of the root renamed while stopped: the root shows entries, just none it knows,
// which is not an absent volume.
TEST_F(LocalIndexTest, EveryTopEntryRenamedWhileStoppedIsFollowed) {
    BuildTree();
    Prepare();
    Stamp("/");
    RunTreeIndex();
    EXPECT_EQ(Stop(), "");
    for (const char* name : {"/a", "/c", "/top.txt"}) {
        ASSERT_EQ(rename(Abs(name).c_str(), Abs(std::string(name) + "2").c_str()), 0);
    }
    RunTreeIndex();
    EXPECT_TRUE(HasLiveRow("/a2/b/d.txt"));
    EXPECT_TRUE(HasLiveRow("/top.txt2"));
    EXPECT_FALSE(HasLiveRow("/a"));
    EXPECT_FALSE(upTask->IsLostSyncRoot());
    EXPECT_EQ(Stop(), "");
}

TEST_F(LocalIndexTest, ChangesWhileRunningAreFollowed) {
    BuildTree();
    Prepare();
    RunTreeIndex();
    {
        std::lock_guard<std::recursive_mutex> guard(upTask->mutexFailed);
        upTask->mFailed["/a/e.txt"].iFailedCount = 1;
        upTask->mFailed["/a/renamed.txt"].iFailedCount = 1;
    }
    // A rename inside the tree, a folder moved in from outside it, and a deletion.
    ASSERT_EQ(rename(Abs("/a/e.txt").c_str(), Abs("/a/renamed.txt").c_str()), 0);
    const std::string outside = dir / "outside";
    std::filesystem::create_directories(outside + "/sub/deeper");
    WriteTextFile(outside + "/sub/deeper/deep.txt", "deep");
    ASSERT_EQ(rename(outside.c_str(), Abs("/in").c_str()), 0);
    ASSERT_EQ(unlink(Abs("/c/f.txt").c_str()), 0);

    EXPECT_TRUE(WaitFor([&] {
        return HasLiveRow("/a/renamed.txt") && HasLiveRow("/in/sub/deeper/deep.txt") &&
               !HasLiveRow("/c/f.txt");
    }));
    EXPECT_EQ(RowOf("/a/renamed.txt")["L_FROM"], "/a/e.txt");
    EXPECT_FALSE(HasLiveRow("/a/e.txt"));
    {
        std::lock_guard<std::recursive_mutex> guard(upTask->mutexFailed);
        EXPECT_TRUE(upTask->mFailed.empty());
    }
    EXPECT_EQ(Stop(), "");
}

TEST_F(LocalIndexTest, UnreadableFolderIsReportedAndItsSiblingsIndexed) {
    BuildTree();
    Prepare();
    pFS->Deny("/a/b");
    RunTreeIndex();
    std::map<std::string, FailedFileInfo> failed = upTask->GetFailedFileInfo();
    ASSERT_EQ(failed.count("/a/b"), 1u);
    EXPECT_EQ(failed["/a/b"].strType, "upload");
    EXPECT_EQ(failed["/a/b"].i64Size, 0);
    EXPECT_EQ(failed["/a/b"].iFailedCount, 3);
    EXPECT_EQ(failed["/a/b"].strErrorMsg, "Permission denied");
    EXPECT_FALSE(HasLiveRow("/a/b/d.txt"));
    EXPECT_TRUE(HasLiveRow("/a/e.txt"));
    EXPECT_TRUE(HasLiveRow("/c/f.txt"));
    EXPECT_EQ(Stop(), "");
}

TEST_F(LocalIndexTest, RootDeletedWhileRunningEndsTheRunWithWhatCameBeforeKept) {
    BuildTree();
    Prepare();
    RunTreeIndex();
    {
        // The root goes as a whole before the indexer reads what the watcher queued.
        auto lock = upTask->upFileDB->GetDBLock();
        std::filesystem::remove_all(strLocalRoot);
    }
    ASSERT_TRUE(WaitFor([&] { return Ended(); }));
    EXPECT_THAT(Outcome(), ::testing::StartsWith("Root is Deleted."));
    EXPECT_TRUE(upTask->IsTaskError(SyncStatus::LOST_LOCAL_FOLDER));
    // No deletion is recorded once the root is gone (the run's temporary folder inside it
    // keeps the kernel from reporting the root's own deletion before the files'), and no
    // transaction is left open.
    EXPECT_TRUE(HasLiveRow("/top.txt"));
    upTask->upFileDB->FormatQuery("BEGIN;");
    upTask->upFileDB->FormatQuery("ROLLBACK;");
}

TEST_F(LocalIndexTest, StopDuringTheWalkDiscardsIt) {
    BuildTree();
    Prepare();
    pFS->OnList([this](const std::string& id) {
        if (id == "/c") upTask->bTaskRunning = false;
    });
    Start();
    ASSERT_TRUE(WaitFor([&] { return Ended(); }));
    EXPECT_EQ(Outcome(), "");
    EXPECT_TRUE(upTask->bLocalIndexed);
    EXPECT_EQ(Count("L_ID IS NOT NULL AND PATH_KEY != '/'"), 0);
    EXPECT_EQ(RowOf("/")["L_MTIME"], "0");
}

// A folder renamed while the walk is between its parent's listing and its own: the walk finds
// it gone, and the rename that the watcher reports later lists it at its new place, though its
// recorded time still matches.
TEST_F(LocalIndexTest, FolderRenamedAwayFromTheWalkIsListedWhereItWentTo) {
    BuildTree();
    Prepare();
    bool bRenamed = false;
    pFS->OnList([&](const std::string& id) {
        if (id != "/a/b" || bRenamed) return;
        bRenamed = true;
        ASSERT_EQ(rename(Abs("/a").c_str(), Abs("/moved").c_str()), 0);
    });
    RunTreeIndex();
    EXPECT_TRUE(bRenamed);
    EXPECT_TRUE(WaitFor([&] { return HasLiveRow("/moved/b/d.txt"); }));
    EXPECT_TRUE(HasLiveRow("/moved/e.txt"));
    EXPECT_FALSE(HasLiveRow("/a/b"));
    // Watched there too.
    Write("/moved/b/later.txt", "later");
    EXPECT_TRUE(WaitFor([&] { return HasLiveRow("/moved/b/later.txt"); }));
    EXPECT_EQ(Stop(), "");
}

// Changes the kernel dropped with its queue are caught by the re-list that the overflow asks
// for: an edited file in a folder that looks unchanged, and files created in the root and in a
// sub-folder.
TEST_F(LocalIndexTest, QueueOverflowCatchesWhatTheLostEventsHid) {
    BuildTree();
    Prepare();
    Stamp("/");
    std::mutex mutexSeen;
    std::set<std::string> seen;
    pFS->SetQueueHook([&](const LocalChange& change) {
        std::lock_guard<std::mutex> guard(mutexSeen);
        seen.insert(change.strPath);
    });
    RunTreeIndex();
    auto saw = [&](const std::string& path) {
        std::lock_guard<std::mutex> guard(mutexSeen);
        return seen.count(path) != 0;
    };
    {
        // The indexer waits for the index while the events of these changes are lost.
        auto lock = upTask->upFileDB->GetDBLock();
        Write("/a/b/d.txt", "edited during the overflow");
        Write("/c/new.txt", "new");
        Write("/new-top.txt", "new");
        ASSERT_TRUE(
            WaitFor([&] { return saw("/a/b/d.txt") && saw("/c/new.txt") && saw("/new-top.txt"); }));
        std::this_thread::sleep_for(100ms);
        while (pFS->GetChange()) {
        }
        struct inotify_event overflow {};
        overflow.wd = -1;
        overflow.mask = IN_Q_OVERFLOW;
        std::string bytes(sizeof(overflow), '\0');
        memcpy(bytes.data(), &overflow, sizeof(overflow));
        pFS->FeedInotifyEvents(bytes);
        ASSERT_TRUE(WaitFor([&] { return saw("/"); }));
    }
    EXPECT_TRUE(WaitFor([&] {
        return RowOf("/a/b/d.txt")["L_SIZE"] == "26" && HasLiveRow("/c/new.txt") &&
               HasLiveRow("/new-top.txt");
    }));
    EXPECT_EQ(Stop(), "");
}

// Raw events as the kernel writes them, for the watcher's feed.
std::string Event(int wd, uint32_t mask, uint32_t cookie, const std::string& name = "") {
    struct inotify_event header {};
    header.wd = wd;
    header.mask = mask;
    header.cookie = cookie;
    header.len = name.empty() ? 0 : static_cast<uint32_t>((name.size() / 16 + 1) * 16);
    std::string bytes(sizeof(header) + header.len, '\0');
    memcpy(bytes.data(), &header, sizeof(header));
    memcpy(bytes.data() + sizeof(header), name.data(), name.size());
    return bytes;
}

// Every entry below the root as the tree holds it (relative path to type and, for a file,
// size), without the names that are never listed.
std::map<std::string, std::string> WalkTree(const std::string& root) {
    std::map<std::string, std::string> tree;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (IsSkippedName(name)) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        const std::string path = it->path().string().substr(root.size());
        tree[path] = it->is_directory() ? "folder" : std::to_string(it->file_size());
    }
    return tree;
}

// A folder renamed back and forth faster than the watcher reads, while the kernel drops part of
// the events with its queue: the changes applied afterwards describe places the tree has left
// (a rename whose way back was lost, a move out of the tree that was really a rename). What
// the index holds in the end is the tree itself.
TEST_F(LocalIndexTest, ChangesThatTheTreeLeftBehindAreRecordedAsTheTreeIs) {
    MakeFolder("/D");
    for (int i = 0; i < 20; ++i) {
        const std::string id = "/D/f" + std::to_string(i) + ".txt";
        Write(id, "content " + std::to_string(i));
        Stamp(id);
    }
    Stamp("/D");
    Prepare();
    Stamp("/");
    std::atomic<int> queued{0};
    std::atomic<bool> bRelist{false};
    pFS->SetQueueHook([&](const LocalChange& change) {
        ++queued;
        if (change.strPath == "/") bRelist = true;
    });
    RunTreeIndex();
    auto indexed = [&] {
        std::map<std::string, std::string> index;
        for (Row& row : upTask->upFileDB->FormatQuery(
                 "SELECT * FROM file_table WHERE L_ID IS NOT NULL AND L_DELETED=0 AND "
                 "PATH_KEY != '/';")) {
            index[row["PATH"]] = row["L_TYPE"] == "1" ? "folder" : row["L_SIZE"];
        }
        return index;
    };
    ASSERT_EQ(indexed(), WalkTree(strLocalRoot));
    {
        // The indexer waits for the index while the storm goes on.
        auto lock = upTask->upFileDB->GetDBLock();
        const std::string folder = Abs("/D"), renamed = Abs("/Dx");
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(rename(folder.c_str(), renamed.c_str()), 0);
            ASSERT_EQ(rename(renamed.c_str(), folder.c_str()), 0);
        }
        ASSERT_TRUE(WaitFor([&] { return queued >= 400; }));
        // The root's watch is the first of the run. A rename to "Dx" whose way back the kernel
        // dropped, the lost queue, and a move of "D" out of the tree whose arrival was dropped.
        pFS->FeedInotifyEvents(Event(1, IN_MOVED_FROM | IN_ISDIR, 77, "D") +
                               Event(1, IN_MOVED_TO | IN_ISDIR, 77, "Dx") +
                               Event(-1, IN_Q_OVERFLOW, 0) +
                               Event(1, IN_MOVED_FROM | IN_ISDIR, 78, "D"));
        ASSERT_TRUE(WaitFor([&] { return bRelist.load(); }));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(WaitFor([&] {
        return !upTask->bLocalIndexing && indexed() == WalkTree(strLocalRoot);
    })) << ::testing::PrintToString(indexed());
    EXPECT_EQ(Count("L_DELETED=1"), 0);
    // A file written afterwards is seen: the folder is watched again.
    Write("/D/later.txt", "later");
    EXPECT_TRUE(WaitFor([&] { return HasLiveRow("/D/later.txt"); }));
    EXPECT_EQ(Stop(), "");
}

// A folder moved out of the tree and a file put at its name before the indexer applies the
// move: the file is recorded, and nothing is left recorded below it.
TEST_F(LocalIndexTest, AFolderReplacedByAFileLeavesNothingIndexedBelowIt) {
    MakeFolder("/D");
    Write("/D/a.txt", "a");
    MakeFolder("/D/sub");
    Write("/D/sub/b.txt", "b");
    Prepare();
    RunTreeIndex();
    ASSERT_TRUE(WaitFor([&] { return HasLiveRow("/D/sub/b.txt"); }));
    {
        // The indexer waits for the index while the user acts.
        auto lock = upTask->upFileDB->GetDBLock();
        ASSERT_EQ(rename(Abs("/D").c_str(), (dir / "outside").c_str()), 0);
        Write("/D", "a file now");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(WaitFor([&] {
        return HasLiveRow("/D") && RowOf("/D")["L_TYPE"] == "0" && !HasLiveRow("/D/a.txt") &&
               !HasLiveRow("/D/sub") && !HasLiveRow("/D/sub/b.txt");
    }));
    EXPECT_EQ(Stop(), "");
}

}  // namespace
