// What the remote indexer records when the remote side only seems to have lost entries (a
// root or folder trashed and restored, a folder moved between two listings, an entry taken
// out of one of its folders or missing from a listing, a root that lists empty) and what
// the sync decisions then do with the local copies: none is deleted for an absence.

#include <system_error>

#include "net/http_client.h"
#include "remote_index_fixture.h"

namespace {

// Gives 0 when nothing was raised, so that a run that ends normally cannot be taken for one with
// an error code. Exceptions of other types pass through to the test.
int CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

}  // namespace

TEST_F(RemoteIndexTest, RemoteRootTrashedAndRestoredKeepsTheLocalTree) {
    InStepFolder("/d");
    InStepFile("/d/f", "f");
    InStepFile("/g", "g");
    RunUntilIdle();

    bool bHeldWhileTrashed = false;
    std::set<std::string> markedWhileTrashed;
    // The stop function never asks for an end, so only the error raised by the poll after the
    // restore finishes the run.
    const int code = CodeOf([&] {
        RunIndexer([&](int64_t elapsed) {
            if (elapsed == 1) memory.Trash(strRemoteRoot);
            // The poll at 120 has just read the trashing, so this is the first look at its effect.
            // The restore made here is read by the next poll, 120 seconds later.
            if (elapsed == 121) {
                bHeldWhileTrashed = T().IsLostSyncRoot();
                markedWhileTrashed = RemotePaths(true);
                memory.Restore(strRemoteRoot);
            }
            return false;
        });
    });
    EXPECT_TRUE(bHeldWhileTrashed);
    // The rows do get marked deleted, the root's own included; it is the hold on the task that
    // keeps those marks from reaching the local files.
    EXPECT_EQ(markedWhileTrashed, (std::set<std::string>{"/", "/d", "/d/f", "/g"}));
    // Restored: the hold ends, but the sync loop waits for the full listing that the
    // refused feed leads to.
    EXPECT_EQ(code, 33);
    EXPECT_TRUE(T().bReIndexRemote);
    EXPECT_FALSE(T().IsLostSyncRoot());

    T().SetRemoteCursor("");
    RunUntilIdle();
    EXPECT_FALSE(T().bReIndexRemote);
    EXPECT_TRUE(RemotePaths(true).empty());
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    EXPECT_EQ(ReadLocal("/d/f"), "f");
    EXPECT_EQ(ReadLocal("/g"), "g");
    // The opposite direction matters as much: the remote file must not have been deleted on
    // account of the rows marked meanwhile.
    EXPECT_FALSE(memory.Lookup(RemoteId("/d/f")).bDeleted);
}

TEST_F(RemoteIndexTest, FolderTrashedAndRestoredIsListedAgainAndKeepsItsLocalContent) {
    InStepFolder("/d");
    InStepFolder("/d/sub");
    InStepFile("/d/f", "f");
    InStepFile("/d/sub/g", "g");
    RunUntilIdle();
    const std::string d = RemoteId("/d");
    RunIndexer([&](int64_t elapsed) {
        // Both changes fall between two polls, so the poll at 120 finds the folder already alive
        // again. The rows below it must all be live by the time the run stops.
        if (elapsed == 1) {
            memory.Trash(d);
            memory.Restore(d);
        }
        return elapsed > 121;
    });
    EXPECT_TRUE(RemotePaths(true).empty());
    EXPECT_EQ(RemotePaths(false), (std::set<std::string>{"/", "/d", "/d/f", "/d/sub", "/d/sub/g"}));
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    EXPECT_EQ(ReadLocal("/d/f"), "f");
    EXPECT_EQ(ReadLocal("/d/sub/g"), "g");
}

// A refused cursor leads to a full listing, during which a folder moves from "/A" to "/B";
// the parameter lists "/B" first.
class MovedDuringListingTest : public RemoteIndexTest,
                               public ::testing::WithParamInterface<bool> {};

// The hook moves "X" just before the first of the two listings. With "/A" first, "X" vanishes from
// its old place before it has been seen in the new one; with "/B" first, it shows up in the new
// place while the old row is still live. Neither order may end in a deletion.
TEST_P(MovedDuringListingTest, FolderMovedBetweenTwoListingsIsMovedNotDeleted) {
    // Folders made earlier are listed earlier.
    InStepFolder(GetParam() ? "/B" : "/A");
    InStepFolder(GetParam() ? "/A" : "/B");
    InStepFolder("/A/X");
    InStepFile("/A/X/f", "f");
    RunUntilIdle();
    // The limit lies one past the stored position, so the next run is refused with 33. Emptying
    // the cursor then forces the full listing, and resetting the limit lets the feed work after
    // it.
    memory.ExpireCursorsBefore(memory.LastSeq() + 1);
    EXPECT_EQ(CodeOf([&] { RunUntilIdle(); }), 33);
    T().SetRemoteCursor("");
    memory.ExpireCursorsBefore(0);

    const std::string a = RemoteId("/A");
    const std::string b = RemoteId("/B");
    // The id is taken while the folder is still at its old path and is used after the move, when
    // "/A/X" no longer leads to it.
    const std::string x = RemoteId("/A/X");
    std::string listedFirst;
    auto moveOnce = [&](const std::string& name) {
        return [&, name] {
            // Both folders carry this hook, and whichever is listed first makes the move; the
            // second call must not repeat it.
            if (!listedFirst.empty()) return;
            listedFirst = name;
            memory.MoveFile(x, "X", b);
        };
    };
    const ino_t before = LocalInode("/A/X/f");
    BeforeListing(a, moveOnce("A"));
    BeforeListing(b, moveOnce("B"));
    RunUntilIdle();
    EXPECT_EQ(listedFirst, GetParam() ? "B" : "A");
    EXPECT_EQ(RemotePaths(false), (std::set<std::string>{"/", "/A", "/B", "/B/X", "/B/X/f"}));

    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    // The same inode means that the local file was renamed along with its folder, not deleted and
    // fetched again.
    EXPECT_EQ(LocalInode("/B/X/f"), before);
    EXPECT_FALSE(LocalExists("/A/X"));
    EXPECT_FALSE(memory.Lookup(x).bDeleted);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, MovedDuringListingTest, ::testing::Bool());

// One entry with two parents has a row and a local copy under each. Losing one parent removes that
// copy alone, and the removal must not be passed on as a deletion of the entry, which "/P1" still
// holds.
TEST_F(RemoteIndexTest, EntryTakenOutOfOneOfTwoFoldersKeepsItsOtherCopy) {
    InStepFolder("/P1");
    InStepFolder("/P2");
    InStepFile("/P1/e", "e");
    const std::string e = RemoteId("/P1/e");
    memory.AddParent(e, RemoteId("/P2"));
    ListRemoteTree();
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    // The second copy has to exist first, or its absence at the end would prove nothing.
    ASSERT_EQ(ReadLocal("/P2/e"), "e");

    memory.RemoveParent(e, RemoteId("/P2"));
    ListRemoteTree();
    EXPECT_TRUE(RemotePaths(false).count("/P1/e"));
    EXPECT_FALSE(RemotePaths(false).count("/P2/e"));
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    EXPECT_EQ(ReadLocal("/P1/e"), "e");
    EXPECT_FALSE(LocalExists("/P2/e"));
    EXPECT_FALSE(memory.Lookup(e).bDeleted);
}

// Absence from a listing only raises the question; a read of the entry itself answers it. Alive
// keeps the row, deleted or ENOENT marks it, and a transport failure proves nothing, so the walk
// raises and the row stays as it was.
TEST_F(RemoteIndexTest, EntryMissingFromItsListingIsReadAfresh) {
    InStepFolder("/d");
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> arrange;
        bool bMarkedDeleted;
        bool bWalkFails;
    };
    auto readFault = [this](const std::string& id, MemoryFileSystem::Fault::Kind kind, int code) {
        MemoryFileSystem::Fault fault;
        fault.strOp = "GetFileInfo";
        fault.strKey = id;
        fault.kind = kind;
        fault.iCode = code;
        memory.AddFault(fault);
    };
    const Case cases[] = {
        {"alive, left out", [&](const std::string& id) { memory.LeaveOutOfListings(id); }, false,
         false},
        {"deleted since", [&](const std::string& id) { memory.Delete(id); }, true, false},
        {"read finds nothing",
         [&](const std::string& id) {
             memory.LeaveOutOfListings(id);
             readFault(id, MemoryFileSystem::Fault::System, ENOENT);
         },
         true, false},
        {"read fails",
         [&](const std::string& id) {
             memory.LeaveOutOfListings(id);
             readFault(id, MemoryFileSystem::Fault::Http, CURLE_COULDNT_CONNECT);
         },
         false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A path of its own for each case keeps the marks and failure counts of earlier cases out
        // of the checks.
        const std::string path = "/d/f" + std::to_string(n++);
        InStepFile(path, "x");
        // An earlier failed download with weight 3 is planted to show that the record goes only
        // with a row marked deleted and otherwise keeps its 3.
        T().AddFailedFileInfo(path, "download", 1, "earlier", 3);
        c.arrange(RemoteId(path));
        if (c.bWalkFails) {
            EXPECT_THROW(ListRemoteTree(), HttpException);
        } else {
            ListRemoteTree();
        }
        EXPECT_EQ(RemotePaths(true).count(path), c.bMarkedDeleted ? 1u : 0u);
        EXPECT_EQ(RemotePaths(false).count(path), c.bMarkedDeleted ? 0u : 1u);
        EXPECT_EQ(Weight(path), c.bMarkedDeleted ? 0 : 3);
        memory.ClearFaults();
    }
}

// A root that suddenly shows nothing is treated as lost, not as emptied: the run raises ENOENT and
// sets the task error before any row is marked.
TEST_F(RemoteIndexTest, EmptyRootListingWithLiveRowsHoldsTheTaskAndStoresNoCursor) {
    // A root that is empty in the index too is simply listed.
    EXPECT_NO_THROW(ListRemoteTree());
    InStepFile("/f", "f");
    InStepFolder("/d");
    InStepFile("/d/g", "g");
    // Hiding the root's two direct entries is enough to make its listing empty; "/d/g" lies deeper
    // and does not appear in it.
    memory.LeaveOutOfListings(RemoteId("/f"));
    memory.LeaveOutOfListings(RemoteId("/d"));

    EXPECT_EQ(CodeOf([&] { RunUntilIdle(); }), ENOENT);
    EXPECT_TRUE(T().IsTaskError(SyncStatus::LOST_REMOTE_FOLDER));
    EXPECT_TRUE(RemotePaths(true).empty());
    // With no position stored, the next run lists the whole tree again instead of following the
    // feed past entries it never saw.
    EXPECT_EQ(CursorText(), "");

    // Listed again once the entries show: the hold ends and nothing was lost.
    memory.ClearListingFaults();
    RunUntilIdle();
    EXPECT_FALSE(T().IsTaskError(SyncStatus::LOST_REMOTE_FOLDER));
    EXPECT_NE(CursorText(), "");
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    EXPECT_EQ(ReadLocal("/f"), "f");
    EXPECT_EQ(ReadLocal("/d/g"), "g");
}
