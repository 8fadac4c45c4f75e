// The remote indexer against the in-memory side: the first listing and the feed position
// taken before it, restarts from the stored cursor, cursors that hold no position or are
// refused, the listing progress map, retry waits, listings that disagree with the entries'
// parents, folders the feed reports, and a side without a feed.

#include <dirent.h>

#include <fstream>
#include <system_error>

#include "net/http_client.h"
#include "remote_index_fixture.h"
#include "support/log_capture.h"

namespace {

// The cursor file holds the feed position as a JSON string, so position 5 is expected there as "5"
// with its quotes.
std::string Quoted(int64_t seq) {
    return "\"" + std::to_string(seq) + "\"";
}

// A nth of 1 or more picks that one matching call, while 0 is used for faults meant to hit each of
// them. What the code means follows the kind: a curl code for Http, an error number for System,
// nothing for Hook.
MemoryFileSystem::Fault ListingFault(const std::string& op, const std::string& key, int nth,
                                     MemoryFileSystem::Fault::Kind kind, int code) {
    MemoryFileSystem::Fault fault;
    fault.strOp = op;
    fault.strKey = key;
    fault.iNth = nth;
    fault.kind = kind;
    fault.iCode = code;
    return fault;
}

}  // namespace

TEST_F(RemoteIndexTest, FirstListingStoresThePositionTakenBeforeItAndCatchesUpFromThere) {
    const std::string a = RemoteFolder("/a");
    RemoteFile("/a/f", "1");
    const std::string b = RemoteFolder("/b");
    // Read before the indexer runs, so this is the position the first stored cursor must carry.
    // The file added during the walk moves LastSeq() on, which gives the two cursor writes
    // searched for below different numbers.
    const int64_t before = memory.LastSeq();
    // Added after "/a" was listed: only the feed can bring it in.
    BeforeListing(b, [&] { memory.AddFile("late", a, "2"); });
    LogCapture log;
    RunUntilIdle();

    EXPECT_EQ(RemotePaths(false), (std::set<std::string>{"/", "/a", "/a/f", "/a/late", "/b"}));
    const std::string text = log.Text();
    // The closing quote is part of the search, so that position 5 cannot be found inside a write
    // of 57.
    const size_t first = text.find("Write Cursor '" + std::to_string(before) + "'");
    const size_t caughtUp = text.find("Write Cursor '" + std::to_string(memory.LastSeq()) + "'");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(caughtUp, std::string::npos);
    EXPECT_LT(first, caughtUp);
    // The newline after the slash ties the match to the root and keeps "/a" out. A missing entry
    // gives npos, which is not below the first write, so it fails here as well. Storing the cursor
    // only after the walk means that a run cut short leaves no position that would let the next
    // one skip the listing.
    EXPECT_LT(text.find("RemoteListOver /\n"), first);
    EXPECT_EQ(CursorText(), Quoted(memory.LastSeq()));
    EXPECT_TRUE(T().bRemoteIndexed);
    EXPECT_FALSE(T().bRemoteIndexing);
    // Finished sub-folders have left the map by now; the root's own entry stays, set to true.
    EXPECT_EQ(T().mapRemoteIndexedPath, (std::map<std::string, bool>{{"/", true}}));
}

TEST_F(RemoteIndexTest, RestartResumesTheFeedAndPollsItEvery120Seconds) {
    RemoteFile("/f", "1");
    RunUntilIdle();
    // Added while no indexer runs, so only a feed resumed from the stored cursor can bring it in,
    // given that the restart must make no listing.
    const std::string g = RemoteFile("/g", "2");
    std::atomic<int>& listings = CountListings();
    // Cleared as after a restart, so that the check for true below proves that the resumed feed
    // sets it again.
    T().bRemoteIndexed = false;
    // Starts as true so that a hook that never sees second 120 fails the test instead of passing
    // unnoticed.
    bool bSeenBeforePoll = true;
    RunIndexer([&](int64_t elapsed) {
        if (elapsed == 1) memory.AddFile("h", strRemoteRoot, "3");
        // The hook follows each one-second sleep. At 120 the wait has just ended and the next poll
        // has not run, so "/h" must still be unknown; the poll comes before the sleep that ends at
        // 121, where the run stops.
        if (elapsed == 120) bSeenBeforePoll = RemotePaths(false).count("/h") != 0;
        return elapsed > 120;
    });
    EXPECT_EQ(listings, 0);
    EXPECT_TRUE(T().bRemoteIndexed);
    EXPECT_FALSE(bSeenBeforePoll);
    EXPECT_EQ(RemotePaths(false), (std::set<std::string>{"/", "/f", "/g", "/h"}));
    EXPECT_EQ(CursorText(), Quoted(memory.LastSeq()));
}

TEST_F(RemoteIndexTest, CursorFileWithoutAPositionGivesAFullListing) {
    RemoteFile("/f", "1");
    struct Case {
        const char* name;
        const char* content;  // null: no file
    };
    // Besides the absent file there is an empty position, valid JSON that is no string, and text
    // that does not parse. Each must read as an empty cursor, which the indexer takes as the order
    // to list everything.
    const Case cases[] = {
        {"no file", nullptr}, {"empty string", "\"\""}, {"number", "5"}, {"not JSON", "5\"x{"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(CursorFile().c_str());
        if (c.content) std::ofstream(CursorFile()) << c.content;
        EXPECT_EQ(T().GetRemoteCursor(), "");
        std::atomic<int>& listings = CountListings();
        RunUntilIdle();
        EXPECT_GT(listings, 0);
        EXPECT_EQ(CursorText(), Quoted(memory.LastSeq()));
        memory.ClearFaults();
    }

    // Any text comes back as it was written, and no temporary file stays behind.
    const std::string odd = "a\"b\\c/\xC3\xA9\n\t{}";
    // Quotes, a backslash, a two-byte UTF-8 character, a newline and a tab have to survive the
    // JSON escaping on the way out and back in.
    T().SetRemoteCursor(odd);
    EXPECT_EQ(T().GetRemoteCursor(), odd);
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(strTaskDir.c_str()), closedir);
    ASSERT_TRUE(folder);
    while (dirent* item = readdir(folder.get())) {
        EXPECT_EQ(std::string(item->d_name).find(".tmp"), std::string::npos) << item->d_name;
    }
}

// The indexer only reports that the feed cannot go on, by raising code 33, and leaves the cursor
// file as it was. Emptying the cursor is the caller's step; without it the next run would start
// from the same refused position.
TEST_F(RemoteIndexTest, RefusedCursorOrReindexRequestRaises33AndAnEmptyCursorListsAgain) {
    RemoteFile("/f", "1");
    RunUntilIdle();
    const std::string stored = CursorText();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<bool(int64_t)> stop;
    };
    // The refusal comes on the first fetch, on the second one after a good first, or from a flag
    // set while the feed is idle. The last two never ask to stop, so only the raised error ends
    // them. The first stops at the first sleep, so a cursor wrongly accepted would reach the
    // failure below.
    const Case cases[] = {
        {"expired", [&] { memory.ExpireCursorsBefore(memory.LastSeq() + 1); },
         [](int64_t) { return true; }},
        {"refused on a later fetch",
         [&] {
             memory.AddFault(
                 ListingFault("ListChange", "", 2, MemoryFileSystem::Fault::System, 33));
         },
         [](int64_t) { return false; }},
        {"re-index request", [] {},
         [&](int64_t) {
             T().bReIndexRemote = true;
             return false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        try {
            RunIndexer(c.stop);
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), 33);
        }
        EXPECT_EQ(CursorText(), stored);
        memory.ClearFaults();
        // With the limit back at 0 the stored position is accepted again, so the next case starts
        // with a working feed.
        memory.ExpireCursorsBefore(0);
    }

    // What the worker does with code 33: the next run lists everything and is current again.
    T().SetRemoteCursor("");
    std::atomic<int>& listings = CountListings();
    RunUntilIdle();
    EXPECT_GT(listings, 0);
    // The last case left this flag set; the full run has to end with it cleared, or the request
    // would be served again.
    EXPECT_FALSE(T().bReIndexRemote);
    EXPECT_EQ(CursorText(), Quoted(memory.LastSeq()));
}

// A folder with up to 99 sub-folders hands its mark over to them, one each; with 100 it keeps a
// single mark for the whole walk below it. The two folders here sit on either side of that limit.
TEST_F(RemoteIndexTest, ProgressMapTracksUpTo99SubFoldersPerFolder) {
    // "/big" has 100 sub-folders, "/small" 99; the root has the two.
    const std::string big = RemoteFolder("/big");
    const std::string small = RemoteFolder("/small");
    std::vector<std::string> bigChildren;
    std::vector<std::string> smallChildren;
    for (int i = 0; i < 100; ++i)
        bigChildren.push_back(memory.AddFolder("b" + std::to_string(i), big));
    for (int i = 0; i < 99; ++i) {
        smallChildren.push_back(memory.AddFolder("s" + std::to_string(i), small));
    }
    std::map<std::string, std::map<std::string, bool>> seen;
    auto snapshot = [this, &seen](const std::string& name) {
        // The name is captured by value because the hook runs long after this call has returned,
        // when the parameter is gone.
        return [this, &seen, name] {
            std::lock_guard<std::recursive_mutex> guard(T().mutexRemoteIndexedPath);
            seen[name] = T().mapRemoteIndexedPath;
        };
    };
    // Each hook fires before a child's own listing, so it sees the marks as the parent's listing
    // left them.
    BeforeListing(bigChildren[0], snapshot("first of big"));
    BeforeListing(smallChildren[0], snapshot("first of small"));
    BeforeListing(smallChildren[1], snapshot("second of small"));
    ListRemoteTree();

    // Root listed: "/" and its two sub-folders; "/big" keeps its mark while its 100 are
    // walked, none of them tracked.
    const std::map<std::string, bool> duringBig = {{"/", true}, {"/big", false}, {"/small", false}};
    EXPECT_EQ(seen["first of big"], duringBig);
    // By now "/big" is walked and its mark is gone, and "/small" has been replaced by its 99
    // children, each false until its own walk ends.
    std::map<std::string, bool> duringSmall = {{"/", true}};
    for (int i = 0; i < 99; ++i) duringSmall["/small/s" + std::to_string(i)] = false;
    EXPECT_EQ(seen["first of small"], duringSmall);
    // A finished child is erased, not set to true, so the second snapshot lacks "/small/s0".
    duringSmall.erase("/small/s0");
    EXPECT_EQ(seen["second of small"], duringSmall);
    EXPECT_EQ(T().mapRemoteIndexedPath, (std::map<std::string, bool>{{"/", true}}));
    // The root, its two folders, and the 100 and 99 below them make 202 rows, so the folders
    // without a mark were still walked.
    EXPECT_EQ(RemotePaths(false).size(), 202u);
}

// With 100 sub-folders the root passes the limit of 99 and no sub-folder gets a mark of its own.
// The filter then has only the root's state to go by and must hold back changes everywhere, even
// below folders that are already finished.
TEST_F(RemoteIndexTest, ARootWithManySubFoldersHoldsEveryLocalChangeUntilItsWalkEnds) {
    // The root has 100 sub-folders, each with one of its own; the local side holds the same
    // folders and a file in the last of them, none of it listed yet.
    std::vector<std::string> subs;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "/d" + std::to_string(100 + i);
        // The stored id is that of the inner folder, not of "/d100" and its siblings. A hook on it
        // therefore fires after the outer folder was listed but while its walk is still going on.
        subs.push_back(memory.AddFolder("x", RemoteFolder(name)));
        MakeLocalFolder(name);
        RecordLocal(name);
    }
    WriteLocal("/d199/f", "local");
    RecordLocal("/d199/f");
    WriteLocal("/top", "local");
    RecordLocal("/top");
    // The local changes the sync loop would take now.
    auto passing = [this] {
        std::set<std::string> paths;
        // The filter is a piece of SQL appended to the WHERE clause, so the query has to offer the
        // PATH_KEY_SLASH column beside the changed rows.
        SqliteResult rows = Db().BoundQuery(
            "SELECT PATH, PATH_KEY || '/' AS PATH_KEY_SLASH FROM file_table WHERE L_CHANGED = 1" +
                T().GetRemoteListFilter() + ";",
            {});
        for (auto& row : rows) paths.insert(row["PATH"]);
        return paths;
    };
    std::map<std::string, std::set<std::string>> seen;
    BeforeListing(subs[0], [&] { seen["below the first"] = passing(); });
    BeforeListing(subs[99], [&] { seen["below the last"] = passing(); });
    ListRemoteTree();

    EXPECT_EQ(seen["below the first"], std::set<std::string>{});
    // At this point 99 of the 100 sub-folders are done, and still neither "/top" nor "/d199/f" may
    // pass.
    EXPECT_EQ(seen["below the last"], std::set<std::string>{});
    EXPECT_EQ(passing().count("/d199/f"), 1u);
    EXPECT_EQ(passing().count("/top"), 1u);
}

TEST_F(RemoteIndexTest, ListingRetriesTransportFailuresWithGrowingWaits) {
    RemoteFile("/f", "1");
    struct Case {
        const char* name;
        int failures;  // 0: every opening fails
        int64_t stopAt;
        bool bRaises;
        int64_t elapsed;
    };
    // The waits double from 8 seconds up to 1024 and then stay there. Ten of them make 8 + 16 +
    // ... + 1024 = 2040, plus 1024 twice, which is 4088; the eleventh failure is raised. The stop
    // at 100 falls into the fourth wait, which lasts from second 56 to 120.
    const Case cases[] = {
        {"two failures", 2, 0, false, 8 + 16},
        {"every attempt", 0, 0, true, 4088},
        {"stopped during a wait", 0, 100, false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock().Watch();
        // Without a cursor the run has to open the root's listing, where the faults wait, instead
        // of resuming the feed.
        std::remove(CursorFile().c_str());
        // Both errors are set beforehand to show that a run that ends without raising leaves
        // neither behind, even one stopped in the middle of a wait.
        T().SetTaskError(SyncStatus::DISCONNECTED);
        T().SetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
        const std::set<std::string> before = RemotePaths(false);
        // One fault for each opening: with two failures, openings 1 and 2 fail and the third gets
        // through.
        for (int n = 1; n <= c.failures; ++n) {
            memory.AddFault(ListingFault("ListFolder", strRemoteRoot, n,
                                         MemoryFileSystem::Fault::Http, CURLE_COULDNT_CONNECT));
        }
        if (c.failures == 0) {
            memory.AddFault(ListingFault("ListFolder", strRemoteRoot, 0,
                                         MemoryFileSystem::Fault::Http, CURLE_COULDNT_CONNECT));
        }
        LogCapture log;
        auto stop = [&c](int64_t elapsed) { return c.stopAt != 0 && elapsed >= c.stopAt; };
        if (c.bRaises) {
            EXPECT_THROW(RunIndexer(stop), HttpException);
            EXPECT_NE(log.Text().find("List fail 10, Retry in 1024"), std::string::npos);
            EXPECT_EQ(log.Text().find("List fail 11"), std::string::npos);
        } else {
            // A run that listed stops at the idle feed's first sleep.
            RunIndexer([&](int64_t elapsed) { return stop(elapsed) || elapsed > c.elapsed; });
        }
        // After two failures the waits end at second 24 and the idle feed's first sleep makes it
        // 25. The other cases never get to the feed, so nothing is added. Exactly 100 also shows
        // that a long wait is slept in short steps that notice a stop.
        EXPECT_EQ(Clock().Elapsed(), c.elapsed + (c.failures != 0 ? 1 : 0));
        if (!c.bRaises) {
            EXPECT_FALSE(T().IsTaskError(SyncStatus::DISCONNECTED));
            EXPECT_FALSE(T().IsTaskError(SyncStatus::LOST_REMOTE_FOLDER));
        }
        if (c.stopAt != 0) {
            EXPECT_EQ(RemotePaths(false), before);
            EXPECT_EQ(CursorText(), "");
        }
        memory.ClearFaults();
    }
}

// A listing alone is no proof of place: the entry's own parents decide. Believing the listing
// would keep "/a/e" alive beside "/b/e" and pull in a tree from outside the synced root.
TEST_F(RemoteIndexTest, EntryListedUnderAFolderNotAmongItsParentsIsNeitherRecordedNorWalked) {
    InStepFolder("/a");
    InStepFolder("/b");
    InStepFile("/a/e", "e");
    // "e" now lives in "/b"; the listing of "/a" still shows it, and a folder from outside.
    memory.MoveFile(RemoteId("/a/e"), "e", RemoteId("/b"));
    const std::string outside = memory.AddFolder("outside", memory.RootID());
    memory.AddFile("inner", outside, "x");
    memory.ListAlsoIn(RemoteId("/a"), RemoteId("/b/e"));
    memory.ListAlsoIn(RemoteId("/a"), outside);
    std::atomic<int> outsideListed{0};
    MemoryFileSystem::Fault count =
        ListingFault("ListFolder", outside, 0, MemoryFileSystem::Fault::Hook, 0);
    count.hook = [&] { ++outsideListed; };
    memory.AddFault(count);

    const ino_t before = LocalInode("/a/e");
    ListRemoteTree();
    EXPECT_EQ(outsideListed, 0);
    EXPECT_EQ(RemotePaths(false), (std::set<std::string>{"/", "/a", "/b", "/b/e"}));
    EXPECT_EQ(RemotePaths(true), (std::set<std::string>{"/a/e"}));
    // The local copy follows the move instead of being deleted.
    EXPECT_TRUE(DecideAll().empty());
    WaitIdle();
    EXPECT_EQ(LocalInode("/b/e"), before);
    EXPECT_FALSE(LocalExists("/a/e"));
}

TEST_F(RemoteIndexTest, FeedListsAFolderThatArrivesWithContentUnderAKnownParent) {
    const std::string a = RemoteFolder("/a");
    RunUntilIdle();
    std::string inner;
    // True from the start, so that a hook that misses second 121 cannot pass as a run without an
    // event.
    bool bEventFromOutside = true;
    RunIndexer([&](int64_t elapsed) {
        if (elapsed == 1) {
            // Reset just before the outside entries appear, so that the value read at 121, right
            // after the poll at 120, comes from that poll.
            T().bNewEvent = false;
            // Unknown entries under unknown parents: passed on, and they make no event.
            const std::string outside = memory.AddFolder("outside", memory.RootID());
            inner = memory.AddFolder("inner", outside);
            memory.AddFile("f", inner, "1");
        }
        if (elapsed == 121) {
            bEventFromOutside = T().bNewEvent;
            // Moved into the synced folder: the feed reports the folder alone.
            memory.MoveFile(inner, "inner", a);
        }
        // The move made at 121 is read by the poll at 240, so by this point the folder has been
        // listed and its file recorded.
        return elapsed > 241;
    });
    EXPECT_FALSE(bEventFromOutside);
    EXPECT_TRUE(T().bNewEvent);
    EXPECT_EQ(RemotePaths(false), (std::set<std::string>{"/", "/a", "/a/inner", "/a/inner/f"}));
}

TEST_F(RemoteIndexTest, WithoutAFeedTheTreeIsListedEvery300SecondsOrWithinASecondOfARequest) {
    memory.bSupportChange = false;
    RemoteFile("/f", "1");
    int64_t requestedAt = 0;
    int64_t seenAt = 0;
    int64_t secondSeenAt = 0;
    RunIndexer([&](int64_t elapsed) {
        if (elapsed == 1) {
            EXPECT_TRUE(T().bRemoteIndexed);
            EXPECT_FALSE(T().bRemoteIndexing);
            memory.AddFile("g", strRemoteRoot, "2");
        }
        if (seenAt == 0 && RemotePaths(false).count("/g")) seenAt = elapsed;
        if (elapsed == 310) {
            memory.AddFile("h", strRemoteRoot, "3");
            T().bReIndexRemote = true;
            requestedAt = elapsed;
        }
        if (secondSeenAt == 0 && RemotePaths(false).count("/h")) secondSeenAt = elapsed;
        return secondSeenAt != 0;
    });
    // The second listing starts once 300 seconds have passed, and the hook first sees its result
    // after the following sleep, at 301. A request made at 310 is likewise noticed before the next
    // sleep and shows at 311.
    EXPECT_EQ(seenAt, 301);
    EXPECT_EQ(secondSeenAt, requestedAt + 1);
    // Without a feed the request is served by listing again within the same run, with no code 33
    // raised.
    EXPECT_FALSE(T().bReIndexRemote);
    EXPECT_FALSE(T().bRemoteIndexing);
    EXPECT_EQ(CursorText(), "");
}

TEST_F(RemoteIndexTest, PagedListingCommitsEachPageAndAFailedPageDeletesNothing) {
    // Five files at two a page come as three pages of 2, 2 and 1.
    memory.iPageSize = 2;
    for (int i = 0; i < 5; ++i) RemoteFile("/f" + std::to_string(i), "x");
    ListRemoteTree();
    const std::set<std::string> all = {"/", "/f0", "/f1", "/f2", "/f3", "/f4"};
    EXPECT_EQ(RemotePaths(false), all);

    // New entries sort last; the second page fails after the first was written.
    memory.AddFile("g0", strRemoteRoot, "y");
    memory.AddFault(ListingFault("ListPage", strRemoteRoot, 1, MemoryFileSystem::Fault::Http,
                                 CURLE_RECV_ERROR));
    EXPECT_THROW(ListRemoteTree(), HttpException);
    // "/f2" to "/f4" were not seen this time, yet they stay live: what is absent may be judged
    // only after the last page has arrived. "/g0" would have come on a later page and is not
    // recorded.
    EXPECT_EQ(RemotePaths(false), all);
    EXPECT_TRUE(RemotePaths(true).empty());
    // No transaction was left open.
    EXPECT_NO_THROW(Db().FormatQuery("BEGIN;"));
    Db().FormatQuery("COMMIT;");
}
