// Reads past the cache and the change feed: how the engine learns what another client did.

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <system_error>

#include "contract.h"

void ReadPastCacheSeesAnotherClientsEdit(Contract& c) {
    const std::string id = c.Put("shared.txt", c.Root(), "first", 1600000000)->GetID();
    // Whatever the side keeps, it has seen the entry as written.
    EXPECT_EQ(c.Fs().GetFileInfo(id)->GetSize(), 5);

    const std::string edit = "edited by another client";
    c.side.OtherEdit(id, edit, 1700000000);
    // What the engine reads just before it overwrites or deletes: a stale answer here would
    // let it write over the other client's edit.
    std::unique_ptr<FileInfo> fresh = c.Fs().GetFileInfoUncached(id);
    EXPECT_FALSE(fresh->IsDeleted());
    EXPECT_EQ(fresh->GetSize(), static_cast<int64_t>(edit.size()));
    EXPECT_LE(std::llabs(fresh->GetModifiedTime() - 1700000000), c.side.i64TimePrecision)
        << fresh->GetModifiedTime();
}

namespace {

CONTRACT_SUITE(ContractFeed);

// Why the cursor cases do not apply to a side; empty where they do.
std::string NoCursorFeed(const Side& side) {
    if (!side.bHasFeed) return "bHasFeed false: the side has no change feed";
    if (!side.bCursorFeed) return "bCursorFeed false: the side's feed is a watcher's queue";
    return "";
}

// Where the feed stands now.
std::string CursorNow(Contract& c) {
    std::unique_ptr<ChangeList> feed = c.Fs().ListChange();
    while (feed->HasMore()) feed->Next();
    return feed->GetCursor();
}

// Each id that the feed reports after `cursor`, and whether its last change is a deletion.
std::map<std::string, bool> ChangesAfter(Contract& c, const std::string& cursor) {
    std::map<std::string, bool> changes;
    std::unique_ptr<ChangeList> feed = c.Fs().ListChange(cursor);
    while (feed->HasMore()) {
        std::unique_ptr<FileChange> change = feed->Next();
        changes[change->GetFileID()] = change->IsDeleted();
    }
    return changes;
}

TYPED_TEST(ContractFeed, ReadPastCacheSeesAnotherClientsEdit) {
    ReadPastCacheSeesAnotherClientsEdit(this->c);
}

TYPED_TEST(ContractFeed, ReadPastCacheSeesAnotherClientsDelete) {
    Contract& c = this->c;
    const std::string id = c.Put("shared.txt", c.Root(), "first")->GetID();
    EXPECT_FALSE(c.Fs().GetFileInfo(id)->IsDeleted());
    c.side.OtherDelete(id);
    try {
        EXPECT_TRUE(c.Fs().GetFileInfoUncached(id)->IsDeleted());
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 2) << error.what();
    }
}

TYPED_TEST(ContractFeed, FeedAsDeclared) {
    Contract& c = this->c;
    EXPECT_EQ(c.Fs().SupportChange(), c.side.bHasFeed);
    std::unique_ptr<ChangeList> feed = c.Fs().ListChange();
    if (!c.side.bHasFeed) {
        EXPECT_EQ(feed, nullptr);
        return;
    }
    ASSERT_NE(feed, nullptr);
    if (!c.side.bCursorFeed) {
        // A watcher's queue has no place to be resumed from.
        EXPECT_EQ(feed->GetCursor(), "");
        return;
    }
    while (feed->HasMore()) feed->Next();
    EXPECT_NE(feed->GetCursor(), "");
}

TYPED_TEST(ContractFeed, OwnWritesAppear) {
    Contract& c = this->c;
    if (const std::string why = NoCursorFeed(c.side); !why.empty()) GTEST_SKIP() << why;
    const std::string root = c.Root();
    std::string folder;
    EXPECT_EQ(c.ChangedBy([&] { folder = c.Fs().CreatFolder("f", root)->GetID(); }).count(folder),
              1u);
    std::string file;
    EXPECT_EQ(c.ChangedBy([&] { file = c.Put("x", root, "1")->GetID(); }).count(file), 1u);
    EXPECT_EQ(c.ChangedBy([&] { c.Fs().UpdateFile(*c.Source("22"), file); }).count(file), 1u);
    EXPECT_EQ(c.ChangedBy([&] { file = c.Fs().MoveFile(file, "y", folder)->GetID(); }).count(file),
              1u);
    EXPECT_EQ(c.ChangedBy([&] { c.Fs().Delete(file); }).count(file), 1u);
}

TYPED_TEST(ContractFeed, AnotherClientsChangesAppearAfterACursorOnly) {
    Contract& c = this->c;
    if (const std::string why = NoCursorFeed(c.side); !why.empty()) GTEST_SKIP() << why;
    Side& other = c.side;
    // Enough changes for the feed to come in several pages where the side pages it.
    other.UseSmallPages();
    const std::string root = c.Root();
    const std::string folder = other.OtherFolder(root, "elsewhere");
    const std::string edited = other.OtherPut(root, "edited", "1", 0);
    std::string renamed = other.OtherPut(root, "renamed", "2", 0);
    std::string moved = other.OtherPut(root, "moved", "3", 0);
    const std::string deleted = other.OtherPut(root, "deleted", "4", 0);
    const std::string before = CursorNow(c);

    const std::string created = other.OtherPut(root, "created", "5", 0);
    other.OtherEdit(edited, "edited again", 0);
    renamed = other.OtherMove(renamed, "renamed again", "");
    moved = other.OtherMove(moved, "moved", folder);
    other.OtherDelete(deleted);
    other.OtherSeed(folder, "seed", 12);
    const std::string after = CursorNow(c);

    const std::map<std::string, bool> seen = ChangesAfter(c, before);
    for (const std::string& id : {created, edited, renamed, moved}) {
        ASSERT_EQ(seen.count(id), 1u) << id;
        EXPECT_FALSE(seen.at(id)) << id;
    }
    ASSERT_EQ(seen.count(deleted), 1u);
    EXPECT_TRUE(seen.at(deleted));
    for (const auto& entry : c.List(folder)) {
        EXPECT_EQ(seen.count(entry->GetID()), 1u) << entry->GetName();
    }

    const std::map<std::string, bool> later = ChangesAfter(c, after);
    for (const std::string& id : {created, edited, renamed, moved, deleted}) {
        EXPECT_EQ(later.count(id), 0u) << id;
    }
}

// The engine keeps a new feed's cursor as the position before its full listing and reads
// the feed only after it: what another client changes meanwhile must come through.
TYPED_TEST(ContractFeed, ANewFeedsCursorHoldsChangesMadeBeforeItIsRead) {
    Contract& c = this->c;
    if (const std::string why = NoCursorFeed(c.side); !why.empty()) GTEST_SKIP() << why;
    Side& other = c.side;
    const std::string root = c.Root();
    const std::string edited = other.OtherPut(root, "edited", "1", 0);
    const std::string cursor = c.Fs().ListChange()->GetCursor();
    ASSERT_NE(cursor, "");

    const std::string created = other.OtherPut(root, "created during the listing", "2", 0);
    other.OtherEdit(edited, "edited during the listing", 0);

    const std::map<std::string, bool> seen = ChangesAfter(c, cursor);
    for (const std::string& id : {created, edited}) {
        ASSERT_EQ(seen.count(id), 1u) << id;
        EXPECT_FALSE(seen.at(id)) << id;
    }
}

TYPED_TEST(ContractFeed, ExpiredOrUnknownCursorRaises33) {
    Contract& c = this->c;
    if (const std::string why = NoCursorFeed(c.side); !why.empty()) GTEST_SKIP() << why;
    const std::string cursor = CursorNow(c);
    c.side.OtherPut(c.Root(), "after the cursor", "x", 0);
    c.side.ExpireCursors();
    Contract::ExpectCode(33, [&] { ChangesAfter(c, cursor); });
    for (const std::string made : {"no-such-cursor", "999999999"}) {
        if (c.side.bNumericCursor && made == "no-such-cursor") {
            EXPECT_THROW(ChangesAfter(c, made), std::invalid_argument);
            continue;
        }
        Contract::ExpectCode(33, [&] { ChangesAfter(c, made); });
    }
}

}  // namespace
