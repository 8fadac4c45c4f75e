// The local change feed over real inotify on temporary folders. The settle time runs on the
// fake clock: a test waits until the reader has queued what it expects, then jumps the clock.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/settings.h"
#include "storage/local_fs.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct Seen {
    std::string strID;
    bool bDeleted;
    std::string strCurrentPath;
    bool bCIFS;
};

class LocalWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir(strRoot.c_str(), 0755);
        upFS = std::make_unique<LocalFS>(strRoot);
        upFS->SetQueueHook([this](const LocalChange& change) {
            std::lock_guard<std::mutex> guard(mutexQueued);
            vecQueued.push_back(change.strPath);
            ++iQueued;
            cvQueued.notify_all();
        });
    }
    void TearDown() override { upFS.reset(); }

    void Start() {
        upFS->ResetInotify();
        ListTree("/");
    }

    void ListTree(const std::string& id) {
        auto list = upFS->ListFolder(id);
        while (list->HasNext()) {
            auto entry = list->Next();
            if (entry->GetFileType() == FileInfo::Folder) ListTree(entry->GetID());
        }
    }

    // Waits (really, bounded) until the reader has queued `path`, then until it has been
    // quiet for a moment, so that the events of one file operation are all in.
    void WaitQueued(const std::string& path) {
        std::unique_lock<std::mutex> lock(mutexQueued);
        bool seen = cvQueued.wait_for(lock, 5s, [&] {
            return std::find(vecQueued.begin(), vecQueued.end(), path) != vecQueued.end();
        });
        ASSERT_TRUE(seen) << "never queued: " << path;
        int count;
        do {
            count = iQueued;
            cvQueued.wait_for(lock, 500ms);
        } while (count != iQueued);
    }

    // Settles everything queued and takes it out of the feed.
    std::vector<Seen> Drain() {
        clock.Advance(11s);
        std::vector<Seen> seen;
        auto feed = upFS->ListChange();
        while (feed->HasMore()) {
            auto change = feed->Next();
            auto* local = dynamic_cast<LocalChange*>(change.get());
            seen.push_back({local->strPath, local->bDeleted, local->strCurrentPath, local->bCIFS});
        }
        std::lock_guard<std::mutex> guard(mutexQueued);
        vecQueued.clear();
        return seen;
    }

    static std::vector<std::string> Ids(const std::vector<Seen>& seen) {
        std::vector<std::string> ids;
        for (const auto& change : seen) ids.push_back(change.strID + (change.bDeleted ? "!" : ""));
        return ids;
    }

    std::string Abs(const std::string& id) const { return strRoot + id; }

    // The tree as a fresh walk sees it: id -> "type size" (size of files only).
    using Tree = std::map<std::string, std::string>;

    static std::string Describe(FileInfo& entry) {
        std::string text = std::to_string(static_cast<int>(entry.GetFileType()));
        if (entry.GetFileType() == FileInfo::File) text += " " + std::to_string(entry.GetSize());
        return text;
    }

    void WalkInto(LocalFS& fs, const std::string& id, Tree& tree) {
        std::unique_ptr<FileList> list;
        try {
            list = fs.ListFolder(id);
        } catch (const std::system_error& error) {
            // A link back to an ancestor is an entry, but is not walked into.
            if (error.code().value() == ELOOP) return;
            throw;
        }
        while (list->HasNext()) {
            auto entry = list->Next();
            if (entry->IsDeleted()) continue;
            tree[entry->GetID()] = Describe(*entry);
            if (entry->GetFileType() == FileInfo::Folder) WalkInto(fs, entry->GetID(), tree);
        }
    }

    Tree Walk(const std::string& id = "/") {
        LocalFS fresh(strRoot);
        Tree tree;
        WalkInto(fresh, id, tree);
        return tree;
    }

    static void EraseTree(Tree& tree, const std::string& id, bool withRoot) {
        if (withRoot) tree.erase(id);
        std::string prefix = id == "/" ? "/" : id + "/";
        tree.erase(tree.lower_bound(prefix), tree.lower_bound(id + "0"));
    }

    // What the sync engine learns from one change: a deletion removes the subtree, a change
    // whose entry has another path moves it there, every other change records the entry as
    // read now, and the re-list flag lists the folder again.
    void Apply(Tree& tree, LocalChange& change) {
        const std::string id = change.GetFileID();
        if (change.IsDeleted()) {
            EraseTree(tree, id, true);
            return;
        }
        auto entry = change.GetFileInfo();
        const std::string current = entry->GetID();
        if (current != id) {
            Tree moved;
            std::string prefix = id + "/";
            for (const auto& [path, text] : tree) {
                if (path == id || path.rfind(prefix, 0) == 0) {
                    moved[current + path.substr(id.size())] = text;
                }
            }
            EraseTree(tree, id, true);
            EraseTree(tree, current, true);
            tree.insert(moved.begin(), moved.end());
        }
        if (entry->IsDeleted()) {
            EraseTree(tree, current, true);
            return;
        }
        if (current != "/") tree[current] = Describe(*entry);
        if (change.bCIFS && entry->GetFileType() == FileInfo::Folder) {
            EraseTree(tree, current, false);
            // Listed through the watching side, as the engine lists: a folder whose watch
            // failed (renamed before it was watched) is watched by that listing.
            Tree fresh;
            WalkInto(*upFS, current, fresh);
            tree.insert(fresh.begin(), fresh.end());
        }
    }

    // Settles and applies every queued change to `tree`, which then must equal a fresh walk.
    void ExpectModelMatchesTree(Tree& tree) {
        clock.Advance(11s);
        auto feed = upFS->ListChange();
        while (feed->HasMore()) {
            auto change = feed->Next();
            Apply(tree, dynamic_cast<LocalChange&>(*change));
        }
        {
            std::lock_guard<std::mutex> guard(mutexQueued);
            vecQueued.clear();
        }
        Tree walked = Walk();
        std::vector<std::string> missing, invented;
        for (const auto& [path, text] : walked) {
            auto found = tree.find(path);
            if (found == tree.end() || found->second != text) missing.push_back(path + " " + text);
        }
        for (const auto& [path, text] : tree) {
            auto found = walked.find(path);
            if (found == walked.end() || found->second != text)
                invented.push_back(path + " " + text);
        }
        EXPECT_TRUE(missing.empty()) << "in the tree, not in the model: " << Join(missing);
        EXPECT_TRUE(invented.empty()) << "in the model, not in the tree: " << Join(invented);
    }

    static std::string Join(const std::vector<std::string>& lines) {
        std::string text;
        for (size_t i = 0; i < lines.size() && i < 20; ++i) text += "\n  " + lines[i];
        if (lines.size() > 20) text += "\n  ... " + std::to_string(lines.size()) + " in all";
        return text;
    }

    // Events are handled in order: once a last marker file is queued, all before it are in.
    void WaitAllHandled() {
        WriteTextFile(Abs("/zz-marker"), std::to_string(++iMarker));
        WaitQueued("/zz-marker");
    }

    void Rename(const std::string& from, const std::string& to) {
        ASSERT_EQ(rename(from.c_str(), to.c_str()), 0)
            << from << " -> " << to << ": " << strerror(errno);
    }

    FakeClock clock;
    TempDir dir;
    TempDir outside;
    std::string strRoot = dir / "root";
    std::unique_ptr<LocalFS> upFS;
    std::mutex mutexQueued;
    std::condition_variable cvQueued;
    std::vector<std::string> vecQueued;
    int iQueued = 0;
    int iMarker = 0;
};

TEST_F(LocalWatch, CreatedAndModifiedFilesGiveOneChangeEach) {
    WriteTextFile(Abs("/old.txt"), "1");
    Start();
    WriteTextFile(Abs("/new.txt"), "content");
    WaitQueued("/new.txt");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/new.txt"});

    for (int i = 0; i < 3; ++i) {
        FILE* file = fopen(Abs("/old.txt").c_str(), "a");
        fputs("more", file);
        fclose(file);
    }
    WaitQueued("/old.txt");
    auto seen = Drain();
    EXPECT_EQ(Ids(seen), std::vector<std::string>{"/old.txt"});
}

TEST_F(LocalWatch, RenameIsOneChangeWithTheOldId) {
    WriteTextFile(Abs("/a.txt"), "x");
    Start();
    rename(Abs("/a.txt").c_str(), Abs("/b.txt").c_str());
    WaitQueued("/a.txt");
    auto seen = Drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].strID, "/a.txt");
    EXPECT_FALSE(seen[0].bDeleted);
    EXPECT_EQ(seen[0].strCurrentPath, "/b.txt");
}

TEST_F(LocalWatch, MovesIntoAndOutOfTheTree) {
    mkdir((outside / "in").c_str(), 0755);
    WriteTextFile(outside / "in/inner.txt", "x");
    WriteTextFile(Abs("/leaving.txt"), "x");
    Start();

    rename((outside / "in").c_str(), Abs("/in").c_str());
    WaitQueued("/in/inner.txt");
    EXPECT_EQ(Ids(Drain()), (std::vector<std::string>{"/in", "/in/inner.txt"}));

    // The moved-in folder is watched.
    WriteTextFile(Abs("/in/later.txt"), "x");
    WaitQueued("/in/later.txt");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/in/later.txt"});

    rename(Abs("/leaving.txt").c_str(), (outside / "left.txt").c_str());
    WaitQueued("/leaving.txt");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/leaving.txt!"});
}

TEST_F(LocalWatch, FolderMovedOutLeavesItsPathFreeForANewFolder) {
    mkdir(Abs("/p").c_str(), 0755);
    mkdir(Abs("/p/sub").c_str(), 0755);
    Start();
    rename(Abs("/p").c_str(), (outside / "p").c_str());
    WaitQueued("/p");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/p!"});

    // What happens in the folder that left is no change of the tree.
    WriteTextFile(outside / "p/sub/away.txt", "x");
    mkdir(Abs("/p").c_str(), 0755);
    WaitQueued("/p");
    Drain();
    WriteTextFile(Abs("/p/new.txt"), "x");
    WaitQueued("/p/new.txt");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/p/new.txt"});
}

TEST_F(LocalWatch, LinkMovedOutLeavesItsTargetWatched) {
    mkdir(Abs("/real").c_str(), 0755);
    Start();
    symlink(Abs("/real").c_str(), Abs("/l").c_str());
    WaitQueued("/l");
    Drain();
    rename(Abs("/l").c_str(), (outside / "l").c_str());
    WaitQueued("/l");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/l!"});
    WriteTextFile(Abs("/real/x.txt"), "x");
    WaitQueued("/real/x.txt");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/real/x.txt"});
}

TEST_F(LocalWatch, RenamedFolderKeepsWatchingUnderItsNewPath) {
    mkdir(Abs("/d").c_str(), 0755);
    mkdir(Abs("/d/sub").c_str(), 0755);
    WriteTextFile(Abs("/d/sub/f.txt"), "x");
    Start();
    rename(Abs("/d").c_str(), Abs("/e").c_str());
    WaitQueued("/d");
    auto seen = Drain();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].strID, "/d");
    EXPECT_EQ(seen[0].strCurrentPath, "/e");

    WriteTextFile(Abs("/e/sub/g.txt"), "x");
    WaitQueued("/e/sub/g.txt");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/e/sub/g.txt"});
}

// A folder made, renamed and made again at its first name before the reader got to the first
// creation: the watch that creation puts on its name lands on the second folder, and the
// renamed one must still be watched under its new name.
TEST_F(LocalWatch, FolderMadeRenamedAndMadeAgainBeforeItsEventsAreReadIsWatched) {
    Start();
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    std::atomic<bool> bWaiting{false};
    upFS->SetQueueHook([&](const LocalChange& change) {
        if (change.strPath == "/x" && !bWaiting.exchange(true)) {
            std::lock_guard<std::mutex> wait(gate);
        }
        std::lock_guard<std::mutex> guard(mutexQueued);
        vecQueued.push_back(change.strPath);
        ++iQueued;
        cvQueued.notify_all();
    });
    WriteTextFile(Abs("/x"), "x");
    for (int i = 0; i < 500 && !bWaiting; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(bWaiting);
    ASSERT_EQ(mkdir(Abs("/b").c_str(), 0755), 0);
    ASSERT_EQ(rename(Abs("/b").c_str(), Abs("/ab").c_str()), 0);
    ASSERT_EQ(mkdir(Abs("/b").c_str(), 0755), 0);
    held.unlock();
    WaitQueued("/b");
    Drain();

    WriteTextFile(Abs("/ab/f.txt"), "f");
    WriteTextFile(Abs("/b/g.txt"), "g");
    WaitQueued("/ab/f.txt");
    WaitQueued("/b/g.txt");
    std::vector<std::string> ids = Ids(Drain());
    EXPECT_THAT(ids, ::testing::Contains("/ab/f.txt"));
    EXPECT_THAT(ids, ::testing::Contains("/b/g.txt"));
    EXPECT_THAT(ids, ::testing::Not(::testing::Contains("/ab/g.txt")));
    EXPECT_THAT(ids, ::testing::Not(::testing::Contains("/b/f.txt")));
}

// Changes queued below a renamed folder follow it with one log line for them all: a folder
// renamed back and forth in a storm would otherwise write a line per change each time, and wrap
// the log that explains what happened.
TEST_F(LocalWatch, RenamingAFolderWithQueuedChangesLogsOneLine) {
    mkdir(Abs("/d").c_str(), 0755);
    Start();
    for (int i = 0; i < 100; ++i) WriteTextFile(Abs("/d/f" + std::to_string(i)), "x");
    WaitQueued("/d/f99");
    LogCapture log;
    Rename(Abs("/d"), Abs("/e"));
    WaitQueued("/d");
    const std::string text = log.Text();
    size_t lines = 0;
    for (size_t at = text.find("now reported at"); at != std::string::npos;
         at = text.find("now reported at", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("Queued changes at /d now reported at /e: 100"), std::string::npos);
}

TEST_F(LocalWatch, FolderRenamedOverAnEmptyFolderStaysWatched) {
    mkdir(Abs("/x").c_str(), 0755);
    mkdir(Abs("/y").c_str(), 0755);
    Start();
    ASSERT_EQ(rename(Abs("/x").c_str(), Abs("/y").c_str()), 0);
    WaitQueued("/x");
    Drain();
    WriteTextFile(Abs("/y/new.txt"), "x");
    WaitQueued("/y/new.txt");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/y/new.txt"});
}

TEST_F(LocalWatch, FolderDeletedWhileStillOpenLeavesItsPathFree) {
    mkdir(Abs("/d").c_str(), 0755);
    Start();
    // Someone still has the folder open, so the kernel reports its end only later.
    int held = open(Abs("/d").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    rmdir(Abs("/d").c_str());
    mkdir(Abs("/d").c_str(), 0755);
    WaitQueued("/d");
    Drain();
    WriteTextFile(Abs("/d/new.txt"), "x");
    close(held);
    WaitQueued("/d/new.txt");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/d/new.txt"});
}

TEST_F(LocalWatch, FolderMovedInOverAnEmptyFolderIsWatched) {
    mkdir((outside / "m").c_str(), 0755);
    mkdir(Abs("/t").c_str(), 0755);
    Start();
    ASSERT_EQ(rename((outside / "m").c_str(), Abs("/t").c_str()), 0);
    WaitQueued("/t");
    Drain();
    WriteTextFile(Abs("/t/new.txt"), "x");
    WaitQueued("/t/new.txt");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/t/new.txt"});
}

TEST_F(LocalWatch, DeletionsAndSkippedNames) {
    WriteTextFile(Abs("/gone.txt"), "x");
    Start();
    for (const char* name : {".@x", "~$y", "tmp_file1", "#Recycle", ".tarnwell"}) {
        WriteTextFile(Abs("/") + name, "x");
    }
    unlink(Abs("/gone.txt").c_str());
    WaitQueued("/gone.txt");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/gone.txt!"});
}

TEST_F(LocalWatch, LossOfTheRoot) {
    Start();
    rmdir(strRoot.c_str());
    WaitQueued("/");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/!"});
}

TEST_F(LocalWatch, MovedRootIsReportedDeleted) {
    Start();
    rename(strRoot.c_str(), (dir / "elsewhere").c_str());
    WaitQueued("/");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/!"});
}

TEST_F(LocalWatch, QueueOverflowAsksForTheRootAgain) {
    Start();
    struct inotify_event overflow;
    memset(&overflow, 0, sizeof(overflow));
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    upFS->FeedInotifyEvents(std::string(reinterpret_cast<const char*>(&overflow), 16));
    WaitQueued("/");
    auto seen = Drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].strID, "/");
    EXPECT_FALSE(seen[0].bDeleted);
    EXPECT_TRUE(seen[0].bCIFS);
}

TEST_F(LocalWatch, LinkLoopEndsTheWalk) {
    mkdir((outside / "m").c_str(), 0755);
    symlink(".", (outside / "m/self").c_str());
    symlink("..", (outside / "m/up").c_str());
    Start();
    rename((outside / "m").c_str(), Abs("/m").c_str());
    WaitQueued("/m");
    auto ids = Ids(Drain());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"/m", "/m/self", "/m/up"}));
    try {
        upFS->ListFolder("/m/self");
        FAIL() << "listed a loop";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
    }
}

TEST_F(LocalWatch, WaitingForAFreshChangeSleepsAndLetsTheReaderQueue) {
    Start();
    WriteTextFile(Abs("/first.txt"), "x");
    WaitQueued("/first.txt");
    bool queuedWhileWaiting = false;
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        if (clock.SleepCount() != 1) return;
        WriteTextFile(Abs("/second.txt"), "x");
        std::unique_lock<std::mutex> lock(mutexQueued);
        queuedWhileWaiting = cvQueued.wait_for(lock, 5s, [&] {
            return std::find(vecQueued.begin(), vecQueued.end(), "/second.txt") != vecQueued.end();
        });
    });
    EXPECT_TRUE(upFS->HasChange());
    clock.SetSleepHook(nullptr);
    EXPECT_TRUE(queuedWhileWaiting);
    EXPECT_GE(clock.SleepCount(), 1);
    EXPECT_LE(clock.SleepCount(), 11);
    EXPECT_GE(clock.TotalSlept(), 10s);
    EXPECT_EQ(upFS->GetChange()->GetFileID(), "/first.txt");
}

TEST_F(LocalWatch, AStopEndsTheSettleWaitWithinAStep) {
    Start();
    WriteTextFile(Abs("/first.txt"), "x");
    WaitQueued("/first.txt");
    std::atomic<bool> running{true};
    upFS->SetRunningFlag(&running);
    struct ExitFlagReset {
        ~ExitFlagReset() { g_bExitProgram = false; }
    } reset;
    for (std::atomic<bool>* flag : {&running, &g_bExitProgram}) {
        SCOPED_TRACE(flag == &running ? "run flag cleared" : "exit flag set");
        const int before = clock.SleepCount();
        clock.SetSleepHook([&](std::chrono::nanoseconds) {
            if (clock.SleepCount() == before + 2) *flag = flag != &running;
        });
        // Nothing is handed out, and the change waits for a new feed.
        EXPECT_FALSE(upFS->HasChange());
        clock.SetSleepHook(nullptr);
        EXPECT_EQ(clock.SleepCount(), before + 2);
        running = true;
        g_bExitProgram = false;
    }
    EXPECT_TRUE(upFS->HasChange());
    EXPECT_EQ(upFS->GetChange()->GetFileID(), "/first.txt");
}

TEST_F(LocalWatch, CifsMountsAreListedAgainPeriodically) {
    mkdir(Abs("/share").c_str(), 0755);
    mkdir(Abs("/other").c_str(), 0755);
    std::string table = dir / "mounts";
    WriteTextFile(table, "//nas/a " + strRoot + "/share cifs rw 0 0\n" + "//nas/b " + strRoot +
                             "/unwatched cifs rw 0 0\n" + "tmpfs " + strRoot +
                             "/other tmpfs rw 0 0\n");
    upFS->SetMountTablePath(table);
    Start();
    clock.Advance(301s);
    WaitQueued("/share");
    auto seen = Drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].strID, "/share");
    EXPECT_TRUE(seen[0].bCIFS);
}

TEST_F(LocalWatch, UnmountAsksForTheFolderAgain) {
    mkdir(Abs("/mnt").c_str(), 0755);
    if (mount("none", Abs("/mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount here: " << strerror(errno);
    }
    // Folders of the volume are watched too and are gone after the unmount: the volume is
    // absent, not emptied, so none of them reads as deleted.
    mkdir(Abs("/mnt/sub").c_str(), 0755);
    mkdir(Abs("/mnt/sub/deeper").c_str(), 0755);
    Start();
    umount(Abs("/mnt").c_str());
    WaitQueued("/mnt");
    auto seen = Drain();
    ASSERT_FALSE(seen.empty());
    for (const Seen& change : seen) EXPECT_FALSE(change.bDeleted) << change.strID;
    EXPECT_EQ(seen.back().strID, "/mnt");
    EXPECT_FALSE(seen.back().bDeleted);
    EXPECT_TRUE(seen.back().bCIFS);
    // Watched again.
    WriteTextFile(Abs("/mnt/after.txt"), "x");
    WaitQueued("/mnt/after.txt");
}

// A copy sets each folder's attributes after filling it: that says nothing about its entries.
TEST_F(LocalWatch, FolderAttributeChangeQueuesTheFolderOnly) {
    mkdir(Abs("/f").c_str(), 0755);
    mkdir(Abs("/f/sub").c_str(), 0755);
    WriteTextFile(Abs("/f/x"), "x");
    WriteTextFile(Abs("/f/sub/y"), "y");
    Start();
    chmod(Abs("/f").c_str(), 0700);
    chmod(Abs("/f").c_str(), 0750);
    chmod(Abs("/f/sub").c_str(), 0700);
    WaitAllHandled();
    {
        std::lock_guard<std::mutex> guard(mutexQueued);
        for (const std::string& path : vecQueued) {
            EXPECT_TRUE(path == "/f" || path == "/f/sub" || path == "/zz-marker") << path;
        }
    }
    // The folder's own watch and its parent's both report each change: one change is left.
    std::vector<std::string> taken;
    while (auto change = upFS->GetChange()) taken.push_back(change->GetFileID());
    EXPECT_EQ(taken, (std::vector<std::string>{"/f", "/f/sub", "/zz-marker"}));
}

TEST_F(LocalWatch, ChangesOfOnePathMergeButNeverADeletion) {
    WriteTextFile(Abs("/old.txt"), "1");
    Start();
    for (int i = 0; i < 3; ++i) {
        FILE* file = fopen(Abs("/old.txt").c_str(), "a");
        fputs("more", file);
        fclose(file);
    }
    unlink(Abs("/old.txt").c_str());
    WriteTextFile(Abs("/old.txt"), "again");
    WaitAllHandled();
    std::vector<std::string> taken;
    while (auto change = upFS->GetChange()) {
        taken.push_back(change->GetFileID() + (change->IsDeleted() ? "!" : ""));
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"/old.txt!", "/old.txt", "/zz-marker"}));
}

// A folder moved away and a new folder of the same name: the old content is gone for good.
TEST_F(LocalWatch, DeletionIsKeptWhenTheSamePathComesBack) {
    mkdir(Abs("/proj").c_str(), 0755);
    mkdir(Abs("/proj/src").c_str(), 0755);
    for (int i = 0; i < 5; ++i) WriteTextFile(Abs("/proj/src/old" + std::to_string(i)), "x");
    Start();
    Tree model = Walk();
    Rename(Abs("/proj"), outside / "proj");
    mkdir(Abs("/proj").c_str(), 0755);
    WriteTextFile(Abs("/proj/new.txt"), "new");
    WaitAllHandled();
    ExpectModelMatchesTree(model);
}

// Content written into a new folder, and into a known one, just before the folder is renamed.
TEST_F(LocalWatch, FolderRenamedSoonAfterNewContent) {
    mkdir(Abs("/old").c_str(), 0755);
    WriteTextFile(Abs("/old/known.txt"), "1");
    for (const char* name : {"/s1", "/s2"}) {
        mkdir(Abs(name).c_str(), 0755);
        WriteTextFile(Abs(name) + name, name);
    }
    WriteTextFile(Abs("/t1.txt"), "1");
    WriteTextFile(Abs("/t2.txt"), "22");
    Start();
    Tree model = Walk();
    mkdir(Abs("/fresh").c_str(), 0755);
    mkdir(Abs("/fresh/sub").c_str(), 0755);
    for (int i = 0; i < 20; ++i) {
        WriteTextFile(Abs("/fresh/f" + std::to_string(i) + ".txt"), "x");
        WriteTextFile(Abs("/fresh/sub/g" + std::to_string(i) + ".txt"), "y");
    }
    WriteTextFile(Abs("/old/known.txt"), "longer");
    WriteTextFile(Abs("/old/added.txt"), "x");
    Rename(Abs("/fresh"), Abs("/fresh-renamed"));
    Rename(Abs("/old"), Abs("/new"));
    // Two folders swapped through a third name, and two files likewise.
    Rename(Abs("/s1"), Abs("/swap"));
    Rename(Abs("/s2"), Abs("/s1"));
    Rename(Abs("/swap"), Abs("/s2"));
    Rename(Abs("/t1.txt"), Abs("/swap.txt"));
    Rename(Abs("/t2.txt"), Abs("/t1.txt"));
    Rename(Abs("/swap.txt"), Abs("/t2.txt"));
    WaitAllHandled();
    ExpectModelMatchesTree(model);

    // Watched under the new paths.
    WriteTextFile(Abs("/fresh-renamed/sub/later.txt"), "x");
    WriteTextFile(Abs("/new/later.txt"), "x");
    WaitAllHandled();
    ExpectModelMatchesTree(model);
}

// The rule: a watch serves every path that reaches its folder, and an event on it is a change
// under each of them.
TEST_F(LocalWatch, LinkToASiblingFolderSharesItsWatch) {
    mkdir(Abs("/real").c_str(), 0755);
    WriteTextFile(Abs("/real/a.txt"), "x");
    symlink("real", Abs("/link").c_str());
    Start();
    Tree model = Walk();
    ASSERT_TRUE(model.count("/link/a.txt"));
    WriteTextFile(Abs("/real/later.txt"), "x");
    WaitQueued("/real/later.txt");
    mkdir(Abs("/real/newdir").c_str(), 0755);
    WriteTextFile(Abs("/real/newdir/inner.txt"), "x");
    Rename(Abs("/real/a.txt"), Abs("/real/b.txt"));
    WaitAllHandled();
    ExpectModelMatchesTree(model);

    // Without the link, the folder is still watched under its own path.
    unlink(Abs("/link").c_str());
    WaitAllHandled();
    WriteTextFile(Abs("/real/newdir/after.txt"), "x");
    WaitAllHandled();
    ExpectModelMatchesTree(model);
}

// Links made before what they lead to: through a chain of links, and to a place below a
// folder renamed into the tree. Each is walked once its place exists, and stays watched.
TEST_F(LocalWatch, LinksMadeBeforeTheirTargetsAreWalkedWhenTheTargetsArrive) {
    Start();
    Tree model = Walk();
    symlink("b", Abs("/a").c_str());
    symlink("c", Abs("/b").c_str());
    symlink("d/inner", Abs("/deep").c_str());
    mkdir(Abs("/staged").c_str(), 0755);
    mkdir(Abs("/staged/inner").c_str(), 0755);
    WriteTextFile(Abs("/staged/inner/g.txt"), "g");
    WaitAllHandled();
    mkdir(Abs("/c").c_str(), 0755);
    WriteTextFile(Abs("/c/f.txt"), "f");
    Rename(Abs("/staged"), Abs("/d"));
    WaitAllHandled();
    ExpectModelMatchesTree(model);
    ASSERT_TRUE(model.count("/a/f.txt"));
    ASSERT_TRUE(model.count("/deep/g.txt"));

    WriteTextFile(Abs("/c/later.txt"), "later");
    WriteTextFile(Abs("/d/inner/later.txt"), "later");
    WaitAllHandled();
    ExpectModelMatchesTree(model);
}

TEST_F(LocalWatch, SkippedNamesAreFilteredInRenamePairs) {
    for (int i = 0; i < 150; ++i) WriteTextFile(Abs("/f" + std::to_string(i) + ".txt"), "x");
    mkdir(Abs("/d").c_str(), 0755);
    Start();
    Tree model = Walk();
    for (int i = 0; i < 150; ++i) {
        Rename(Abs("/f" + std::to_string(i) + ".txt"), Abs("/~$f" + std::to_string(i) + ".txt"));
    }
    Rename(Abs("/d"), Abs("/#Recycle"));
    WaitAllHandled();
    WriteTextFile(Abs("/#Recycle/x.txt"), "x");
    WaitAllHandled();
    {
        std::lock_guard<std::mutex> guard(mutexQueued);
        for (const std::string& path : vecQueued)
            EXPECT_FALSE(IsSkippedName(path.substr(1))) << path;
    }
    ExpectModelMatchesTree(model);
}

// An editor saves by writing a temporary file and renaming it over the real one; an entry may
// be gone or unreadable by the time its event is handled.
TEST_F(LocalWatch, EntriesGoneOrUnreadableCostOnlyTheirEvent) {
    WriteTextFile(Abs("/file.txt"), "0");
    Start();
    Tree model = Walk();
    for (int i = 0; i < 200; ++i) {
        WriteTextFile(Abs("/file.tmp"), "version " + std::to_string(i));
        Rename(Abs("/file.tmp"), Abs("/file.txt"));
    }
    symlink("self", Abs("/self").c_str());
    WriteTextFile(Abs("/plain"), "x");
    symlink("plain", Abs("/tmp-link").c_str());
    Rename(Abs("/tmp-link"), Abs("/plain"));
    unlink(Abs("/plain").c_str());
    symlink("plain", Abs("/plain").c_str());
    // A creation below a file cannot be looked at.
    char event[16 + 16] = {};
    struct inotify_event header;
    memset(&header, 0, sizeof(header));
    header.wd = 1;
    header.mask = IN_CREATE;
    header.len = 16;
    memcpy(event, &header, 16);
    strcpy(event + 16, "file.txt/x");
    upFS->FeedInotifyEvents(std::string(event, sizeof(event)));
    WaitQueued("/file.txt/x");
    WaitAllHandled();
    EXPECT_NO_THROW(upFS->HasChange());
    ExpectModelMatchesTree(model);
    EXPECT_FALSE(model.count("/self"));
}

TEST_F(LocalWatch, MixedWorkloadReproducesTheTree) {
    std::string source = outside / "src";
    mkdir(source.c_str(), 0755);
    for (int d = 0; d < 4; ++d) {
        std::string folder = source + "/d" + std::to_string(d);
        mkdir(folder.c_str(), 0755);
        mkdir((folder + "/inner").c_str(), 0755);
        for (int i = 0; i < 10; ++i) {
            WriteTextFile(folder + "/f" + std::to_string(i), std::string(i, 'x'));
            WriteTextFile(folder + "/inner/g" + std::to_string(i), "y");
        }
    }
    mkdir(Abs("/keep").c_str(), 0755);
    WriteTextFile(Abs("/keep/k.txt"), "k");
    Start();
    Tree model = Walk();
    ASSERT_EQ(system(("cp -a '" + source + "' '" + Abs("/copy") + "'").c_str()), 0);
    Rename(Abs("/copy/d0"), Abs("/keep/d0"));
    Rename(Abs("/copy/d1/inner"), Abs("/copy/d2/inner2"));
    Rename(Abs("/copy/d3"), outside / "d3-out");
    unlink(Abs("/copy/d2/f3").c_str());
    WriteTextFile(Abs("/copy/d2/f4"), "rewritten");
    Rename(outside / "d3-out", Abs("/back"));
    Rename(Abs("/keep"), Abs("/kept"));
    WaitAllHandled();
    ExpectModelMatchesTree(model);
}

// Random operations in quick succession, all within the settle time, on fixed seeds.
TEST_F(LocalWatch, RandomWorkloadsReproduceTheTree) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string away = outside / ("away" + std::to_string(seed));
        mkdir(away.c_str(), 0755);
        Start();
        Tree model = Walk();
        std::mt19937 random(seed);
        auto pick = [&](const std::vector<std::string>& from) {
            return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
        };
        for (int step = 0; step < 400; ++step) {
            std::vector<std::string> folders{"/"}, files;
            for (const auto& item : std::filesystem::recursive_directory_iterator(strRoot)) {
                std::string id = item.path().string().substr(strRoot.size());
                (item.is_directory() ? folders : files).push_back(id);
            }
            std::string folder = pick(folders);
            std::string name = Path_Join(folder, "n" + std::to_string(step));
            switch (random() % 8) {
                case 0:
                case 1:
                    WriteTextFile(Abs(name), std::string(step % 7, 'x'));
                    break;
                case 2:
                    mkdir(Abs(name).c_str(), 0755);
                    break;
                case 3:
                    if (!files.empty()) WriteTextFile(Abs(pick(files)), std::to_string(step));
                    break;
                case 4:
                    if (!files.empty()) unlink(Abs(pick(files)).c_str());
                    break;
                case 5: {
                    // Any entry to any folder, unless into itself.
                    std::vector<std::string> all = files;
                    all.insert(all.end(), folders.begin() + 1, folders.end());
                    if (all.empty()) break;
                    std::string from = pick(all);
                    if (name.rfind(from + "/", 0) == 0) break;
                    rename(Abs(from).c_str(), Abs(name).c_str());
                    break;
                }
                case 6:
                    if (folders.size() > 1) {
                        std::string from =
                            pick(std::vector<std::string>(folders.begin() + 1, folders.end()));
                        rename(Abs(from).c_str(), (away + "/" + std::to_string(step)).c_str());
                    }
                    break;
                case 7: {
                    std::string in = away + "/in" + std::to_string(step);
                    mkdir(in.c_str(), 0755);
                    WriteTextFile(in + "/inner", "x");
                    rename(in.c_str(), Abs(name).c_str());
                    break;
                }
            }
        }
        WaitAllHandled();
        ExpectModelMatchesTree(model);
    }
}

TEST_F(LocalWatch, ReaderStatesAndWatchRules) {
    EXPECT_FALSE(upFS->WatchFolder("/"));
    try {
        upFS->HasChange();
        FAIL() << "no reader, yet HasChange answered";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Inotify reader is not ready.");
    }
    upFS->ResetInotify();
    EXPECT_EQ(upFS->GetChange(), nullptr);
    EXPECT_FALSE(upFS->HasChange());
    mkdir(Abs("/.@hidden").c_str(), 0755);
    EXPECT_FALSE(upFS->WatchFolder("/.@hidden"));
    EXPECT_TRUE(upFS->WatchFolder("/"));
    EXPECT_TRUE(upFS->WatchFolder("/"));
}

// A link to a folder out of the root, made while the watcher runs: one change for the link
// itself, which is not watched; what changes out there is not heard of.
TEST_F(LocalWatch, LinkOutOfTheRootIsNotWatched) {
    mkdir((outside / "far").c_str(), 0755);
    Start();
    symlink((outside / "far").c_str(), Abs("/out").c_str());
    WaitQueued("/out");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/out"});
    EXPECT_FALSE(upFS->WatchFolder("/out"));
    WriteTextFile(outside / "far/new.txt", "x");
    WriteTextFile(Abs("/inside.txt"), "x");
    WaitQueued("/inside.txt");
    EXPECT_EQ(Ids(Drain()), std::vector<std::string>{"/inside.txt"});
}

}  // namespace

namespace {

// The root is the home folder of the user the tests run as, with its settings folder; links
// reach that folder under other names, relative and absolute, and a folder of the task lies
// beside it.
class SettingsLinks : public LocalWatch {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(strRoot.c_str(), 0755), 0);
        app.WritePlatformJson(R"({"home": {"users": {")" + Get_Current_User() + R"(": ")" +
                              strRoot + R"("}}})");
        for (const char* folder :
             {"/.tarnwell", "/.tarnwell/connections", "/.tarnwell/connections/1", "/docs"}) {
            ASSERT_EQ(mkdir(Abs(folder).c_str(), 0755), 0) << folder;
        }
        WriteTextFile(Abs("/.tarnwell/connections/1/log.txt"), "line\n");
        WriteTextFile(Abs("/docs/a.txt"), "a");
        ASSERT_EQ(symlink(".tarnwell", Abs("/cfg").c_str()), 0);
        ASSERT_EQ(symlink(".tarnwell/connections", Abs("/conns").c_str()), 0);
        ASSERT_EQ(symlink(Abs("/.tarnwell/connections/1/log.txt").c_str(), Abs("/log").c_str()), 0);
        ASSERT_EQ(symlink("../.tarnwell/connections/1", Abs("/docs/one").c_str()), 0);
        LocalWatch::SetUp();
    }

    TestAppDir app;
};

TEST_F(SettingsLinks, NoWayIntoTheSettingsFolderIsListed) {
    LogCapture quiet;
    const Tree expected = {
        {"/docs", std::to_string(static_cast<int>(FileInfo::Folder))},
        {"/docs/a.txt", std::to_string(static_cast<int>(FileInfo::File)) + " 1"}};
    EXPECT_EQ(Walk(), expected);
    for (const char* id : {"/cfg", "/conns", "/docs/one", "/cfg/connections"}) {
        try {
            upFS->ListFolder(id);
            ADD_FAILURE() << id << " was listed";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EACCES) << id;
        }
    }
}

// The daemon's log lies in the settings folder: heard of through a link, each line it writes
// about a change of its log would be one more change.
TEST_F(SettingsLinks, TheWatcherHearsNothingOfTheSettingsFolder) {
    LogCapture quiet;
    Start();
    EXPECT_FALSE(upFS->WatchFolder("/cfg/connections/1"));
    WriteTextFile(Abs("/.tarnwell/connections/1/log.txt"), "line\nanother\n");
    ASSERT_EQ(symlink(".tarnwell", Abs("/cfg2").c_str()), 0);
    ASSERT_EQ(symlink("../.tarnwell/connections/1/log.txt", Abs("/docs/log2").c_str()), 0);
    Rename(Abs("/conns"), Abs("/conns2"));
    WriteTextFile(Abs("/docs/b.txt"), "b");
    WaitQueued("/docs/b.txt");
    // The link moved under a new name is gone from where the engine could have known it.
    EXPECT_EQ(Ids(Drain()), (std::vector<std::string>{"/conns!", "/docs/b.txt"}));
}

}  // namespace
