// Defaults of the storage interface, seen through the in-memory side.

#include <gtest/gtest.h>

#include <system_error>

#include "base/settings.h"
#include "config/connection_user_info.h"
#include "net/file_media.h"
#include "storage/file_system.h"
#include "support/memory_file_system.h"
#include "support/temp_dir.h"

namespace {

// The exit flag is global and outlives a test, so the destructor clears it however the test is
// left; otherwise later tests in the process would find it set.
struct ExitFlagReset {
    ~ExitFlagReset() { g_bExitProgram = false; }
};

TEST(FileSystemDefaults, IsExitingFollowsRunFlagThenExitFlag) {
    ExitFlagReset reset;
    struct Case {
        int iRunFlag;  // -1: none set
        bool bExit;
        bool bExpected;
    };
    // A raised exit flag means exiting whatever the run flag says. With the exit flag down, only a
    // run flag that is set and false means exiting: {0, false} gives true, while {-1, false} and
    // {1, false} give false.
    const Case cases[] = {
        {-1, false, false}, {-1, true, true}, {1, false, false},
        {1, true, true},    {0, false, true}, {0, true, true},
    };
    for (const Case& c : cases) {
        MemoryFileSystem side;
        // The side is handed the address of this variable, so it has to live until IsExiting has
        // been asked.
        std::atomic<bool> running = c.iRunFlag == 1;
        if (c.iRunFlag >= 0) side.SetRunningFlag(&running);
        g_bExitProgram = c.bExit;
        EXPECT_EQ(side.IsExiting(), c.bExpected) << c.iRunFlag << " " << c.bExit;
    }
}

// Records the order in which the account figures are asked for.
class CountingSide : public MemoryFileSystem {
  public:
    int64_t GetTotalSpace() override { return Note("total", 100); }
    int64_t GetUsedSpace() override {
        // Throws before Note is reached, so a failed request leaves no "used" in strOrder.
        if (bFailUsed) throw std::system_error(EIO, std::system_category(), "used");
        return Note("used", 40);
    }
    int64_t GetFreeSpace() override { return Note("free", 60); }
    std::string GetUserName() override {
        strOrder += "name ";
        return "alice";
    }
    // Appends the name to strOrder before returning the value, so the string holds the calls in
    // the order they were made.
    int64_t Note(const char* what, int64_t value) {
        strOrder += std::string(what) + " ";
        return value;
    }
    std::string strOrder;
    bool bFailUsed = false;
};

TEST(FileSystemDefaults, ConnectionUserInfoAsksTheFourFiguresInOrder) {
    CountingSide side;
    ConnectionUserInfo info = side.GetConnectionUserInfo();
    EXPECT_EQ(side.strOrder, "total used free name ");
    EXPECT_EQ(info.i64Total, 100);
    EXPECT_EQ(info.i64Used, 40);
    EXPECT_EQ(info.i64Free, 60);
    EXPECT_EQ(info.strUserName, "alice");

    CountingSide failing;
    failing.bFailUsed = true;
    EXPECT_THROW(failing.GetConnectionUserInfo(), std::system_error);
    // The exception passes straight through, and neither the free space nor the name is asked for
    // after it.
    EXPECT_EQ(failing.strOrder, "total ");
}

TEST(FileSystemDefaults, CursorFormsFallBackToPlainForms) {
    MemoryFileSystem side;
    // With cursors not honoured, the calls below that pass one must act as the forms without a
    // cursor do.
    side.bHonourCursors = false;
    std::string folder = side.AddFolder("a", side.RootID());
    side.AddFile("b.txt", folder, "x");

    // The listing cursor is ignored.
    auto list = side.ListFolder(folder, "anything");
    ASSERT_TRUE(list->HasMore());
    EXPECT_EQ(list->Next()->GetName(), "b.txt");
    EXPECT_FALSE(list->HasNext());

    // Any cursor gives a feed from the current position, like ListChange().
    auto feed = side.ListChange("no such cursor");
    ASSERT_NE(feed, nullptr);
    // The folder and b.txt were added before the feed was opened, so neither is reported; c.txt,
    // added afterwards, is the first change it yields.
    EXPECT_FALSE(feed->HasMore());
    side.AddFile("c.txt", folder, "y");
    ASSERT_TRUE(feed->HasMore());
    EXPECT_EQ(feed->Next()->GetFileInfo()->GetName(), "c.txt");
    EXPECT_TRUE(side.CaseSensitive());
}

TEST(FileSystemDefaults, BaseCursorAndIdPathAnswers) {
    // GetCursor is deliberately not overridden, so the call below gets the answer of the base
    // class.
    struct Feed : ChangeList {
        bool HasNext() override { return false; }
        bool HasMore() override { return false; }
        std::unique_ptr<FileChange> Next() override { return nullptr; }
        bool HasCursor() override { return false; }
    };
    EXPECT_EQ(Feed().GetCursor(), "");

    MemoryFileSystem side;
    EXPECT_FALSE(side.GetRootInfo()->IsIDPath());
}

TEST(MemoryFileSystem, FeedResumesFromCursorAndRefusesExpiredOne) {
    MemoryFileSystem side;
    auto feed = side.ListChange();
    // Taken before the add, the move and the delete, so resuming from it must yield exactly those
    // three changes.
    std::string start = feed->GetCursor();
    std::string id = side.AddFile("a.txt", side.RootID(), "abc");
    side.MoveFile(id, "b.txt", "");
    side.Delete(id);

    auto resumed = side.ListChange(start);
    std::vector<std::pair<std::string, bool>> seen;
    // The outer loop asks whether the feed has more to give, and the inner one drains what is
    // ready.
    while (resumed->HasMore()) {
        while (resumed->HasNext()) {
            auto change = resumed->Next();
            seen.emplace_back(change->GetFileID(), change->IsDeleted());
            // A deletion carries the id but no file info, so a consumer must check for null before
            // using it.
            EXPECT_EQ(change->GetFileInfo() == nullptr, change->IsDeleted());
        }
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen.back().second);
    // Once drained, the feed's cursor is the number of the last change, written in decimal.
    EXPECT_EQ(resumed->GetCursor(), std::to_string(side.LastSeq()));

    // Three changes have been made since start was taken, so it now lies before the oldest cursor
    // still accepted.
    side.ExpireCursorsBefore(side.LastSeq());
    try {
        side.ListChange(start);
        FAIL() << "expired cursor accepted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 33);
    }
}

TEST(MemoryFileSystem, EntriesCarryContentHashAndParents) {
    MemoryFileSystem side;
    std::string folder = side.AddFolder("docs", side.RootID());
    std::string id = side.AddFile("a.txt", folder, "hello", 1600000000);
    auto entry = side.GetFileInfo(id);
    // The hash of "hello" is given in upper-case hex, so a comparison with lower-case text would
    // fail.
    EXPECT_EQ(entry->GetHashValue("MD5"), "5D41402ABC4B2A76B9719D911017C592");
    EXPECT_TRUE(entry->QuickHash());
    EXPECT_EQ(entry->GetParents(), std::set<std::string>{folder});
    EXPECT_EQ(entry->GetModifiedTime(), 1600000000);
    EXPECT_EQ(side.FindByPath("/docs/a.txt"), id);
    EXPECT_TRUE(side.GetRootInfo()->GetParents().empty());

    side.Delete(folder);
    // Deleting the folder takes its content with it. The file's id still answers, with an entry
    // marked deleted, while its path finds nothing.
    EXPECT_TRUE(side.GetFileInfo(id)->IsDeleted());
    EXPECT_EQ(side.FindByPath("/docs/a.txt"), "");
}

TEST(MemoryFileSystem, FolderCannotMoveIntoItsOwnTree) {
    MemoryFileSystem side;
    std::string docs = side.AddFolder("docs", side.RootID());
    std::string sub = side.AddFolder("sub", docs);
    // Both targets would cut the folder off from the root: docs is the folder itself, and sub lies
    // inside it.
    for (const std::string& parent : {docs, sub}) {
        try {
            side.MoveFile(docs, "docs", parent);
            FAIL() << "moved into " << parent;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EINVAL);
        }
    }
    // The refused moves must leave the tree as it was.
    EXPECT_EQ(side.FindByPath("/docs/sub"), sub);
}

TEST(MemoryFileSystem, ContentTravelsThroughTheMedium) {
    TempDir dir;
    MemoryFileSystem side;
    WriteTextFile(dir / "source", "payload");
    File_Media source(dir / "source", File_Media::Read);
    // The time is set on the medium, not on the file on disk, and PutFile must take it from there
    // along with the content.
    source.SetModifiedTime(1600000000);
    std::string id = side.PutFile(source, "p.txt", side.RootID())->GetID();
    EXPECT_EQ(side.Lookup(id).strContent, "payload");
    EXPECT_EQ(side.Lookup(id).i64ModifiedTime, 1600000000);

    File_Media target(dir / "target.tmp", File_Media::Write);
    side.GetFile(target, id);
    // The content is written under a temporary name, and the final name appears only with this
    // move.
    target.MoveTo(dir / "target");
    EXPECT_EQ(ReadTextFile(dir / "target"), "payload");
}

}  // namespace
