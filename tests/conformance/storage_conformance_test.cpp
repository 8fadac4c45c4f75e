// One suite over the storage interface for every side: what the sync engine may rely on
// whichever side it talks to.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <system_error>

#include "net/file_media.h"
#include "storage_sides.h"

namespace {

// Uploads, moves, lists and deletes entries through the FileSystem interface, running the same
// tests once for each type in Sides. GoogleTest builds a new fixture for every test, so each
// starts with its own side, source folder and counter. A test works through Fs() and reads content
// back with the side's Fetch. Where sides may differ, it branches on a flag the side declares, and
// both branches assert something. The helpers turn thrown errors into expectations, so a call that
// should be refused fails the test when it succeeds.
template <typename SideType>
class StorageConformance : public ::testing::Test {
  protected:
    FileSystem& Fs() { return side.Fs(); }
    std::string Root() { return Fs().GetRootInfo()->GetID(); }

    // A fresh local file of `content` opened as an upload source.
    std::unique_ptr<File_Media> Source(const std::string& content) {
        // The counter gives each source a path of its own (source1, source2), so a later upload
        // never overwrites the file behind an earlier one.
        const std::string path = sources / ("source" + std::to_string(++iSources));
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before File_Media opens it. A named stream could still hold unwritten bytes at
        // that point.
        std::ofstream(path, std::ios::binary) << content;
        return std::make_unique<File_Media>(path, File_Media::Read);
    }

    std::unique_ptr<FileInfo> Put(const std::string& name, const std::string& parent,
                                  const std::string& content) {
        // The temporary medium lives until the end of the full expression, so it stays open for
        // the whole PutFile call.
        return Fs().PutFile(*Source(content), name, parent);
    }

    // The same seed gives the same bytes on every run, so a failure can be repeated. Each byte is
    // the low eight bits of one generator value, so zeros and line ends can occur in the content.
    static std::string Bytes(size_t size, unsigned seed) {
        std::mt19937 random(seed);
        std::string content(size, '\0');
        for (char& c : content) c = static_cast<char>(random());
        return content;
    }

    // Runs `write` and returns the ids that the change feed reports after it.
    template <typename Write>
    std::set<std::string> ChangedBy(Write write) {
        std::unique_ptr<ChangeList> feed = Fs().ListChange();
        while (feed->HasMore()) feed->Next();
        // The cursor is taken only after the feed has been drained, so changes made by earlier
        // steps of a test stay out of the result.
        const std::string cursor = feed->GetCursor();
        write();
        // A set folds repeated reports of one id together, so callers can expect a count of
        // exactly 1 even if a write is reported twice.
        std::set<std::string> ids;
        std::unique_ptr<ChangeList> after = Fs().ListChange(cursor);
        while (after->HasMore()) ids.insert(after->Next()->GetFileID());
        return ids;
    }

    // Either form the interface allows for an id that names nothing.
    void ExpectGone(const std::string& id) {
        try {
            EXPECT_TRUE(Fs().GetFileInfo(id)->IsDeleted());
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), 2);
        }
    }

    // A refusal for a parent that does not exist, in the form the side declares.
    template <typename Call>
    void ExpectMissingParent(Call call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& error) {
            // This handler has to come before the one for std::runtime_error, which is the base of
            // std::system_error and would otherwise catch coded refusals too.
            EXPECT_TRUE(side.bMissingParentIsCode2) << error.what();
            EXPECT_EQ(error.code().value(), 2) << error.what();
        } catch (const std::runtime_error& error) {
            // The service's own message, as its refusal names it.
            EXPECT_FALSE(side.bMissingParentIsCode2) << error.what();
            EXPECT_STRNE(error.what(), "");
        }
    }

    // Only std::system_error is caught here; any other exception leaves the helper and fails the
    // test.
    template <typename Call>
    static void ExpectCode(int code, Call call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), code) << error.what();
        }
    }

    SideType side;
    TempDir sources;
    int iSources = 0;
};

using Sides = ::testing::Types<MemorySide, LocalSide, DriveSide>;

// GoogleTest calls GetName for each type to build suite names such as StorageConformance/Memory. A
// type without a line of its own falls through to the last name, so a side added to Sides needs
// one here.
class SideNames {
  public:
    template <typename T>
    static std::string GetName(int) {
        if (std::is_same_v<T, MemorySide>) return "Memory";
        if (std::is_same_v<T, LocalSide>) return "Local";
        return "GoogleDrive";
    }
};

TYPED_TEST_SUITE(StorageConformance, Sides, SideNames);

TYPED_TEST(StorageConformance, RootEntry) {
    // The fixture is a template base class, so its members are reachable in the test bodies only
    // through this->.
    std::unique_ptr<FileInfo> root = this->Fs().GetRootInfo();
    EXPECT_EQ(root->GetFileType(), FileInfo::Folder);
    EXPECT_FALSE(root->IsDeleted());
    EXPECT_EQ(this->Fs().GetFileInfo(root->GetID())->GetID(), root->GetID());
}

TYPED_TEST(StorageConformance, CreateFolder) {
    const std::string root = this->Root();
    std::unique_ptr<FileInfo> folder = this->Fs().CreatFolder("docs", root);
    EXPECT_EQ(folder->GetFileType(), FileInfo::Folder);
    EXPECT_EQ(folder->GetName(), "docs");
    EXPECT_EQ(folder->GetParents(), std::set<std::string>{root});

    std::unique_ptr<FileInfo> again = this->Fs().CreatFolder("docs", root);
    // Puts a file under a name that a folder is asked to take below. Where names are keys, an
    // existing folder is handed back, but a file in the way is refused.
    this->Put("taken", root, "x");
    if (!this->side.bDuplicateNames) {
        EXPECT_EQ(again->GetID(), folder->GetID());
        this->ExpectCode(17, [&] { this->Fs().CreatFolder("taken", root); });
    } else {
        // Names are no keys on this side: each creation is a folder of its own.
        EXPECT_NE(again->GetID(), folder->GetID());
        EXPECT_EQ(this->Fs().CreatFolder("taken", root)->GetFileType(), FileInfo::Folder);
    }
}

TYPED_TEST(StorageConformance, PutGetUpdate) {
    const std::string root = this->Root();
    const std::string first = this->Bytes(300000, 1);
    std::unique_ptr<FileInfo> put = this->Put("a.bin", root, first);
    EXPECT_EQ(put->GetName(), "a.bin");
    EXPECT_EQ(put->GetSize(), 300000);
    EXPECT_EQ(put->GetFileType(), FileInfo::File);
    // Comparing to a bool keeps GoogleTest from printing 300000 random bytes when the contents
    // differ.
    EXPECT_EQ(this->side.Fetch(put->GetID()) == first, true);

    // The new content is shorter on purpose: a side that overwrote without truncating would leave
    // 299000 old bytes behind and fail the checks below.
    const std::string second = this->Bytes(1000, 2);
    std::unique_ptr<FileInfo> updated = this->Fs().UpdateFile(*this->Source(second), put->GetID());
    EXPECT_EQ(updated->GetID(), put->GetID());
    EXPECT_EQ(updated->GetSize(), 1000);
    EXPECT_EQ(this->side.Fetch(put->GetID()) == second, true);
    EXPECT_EQ(this->Fs().GetFileInfo(put->GetID())->GetSize(), 1000);
}

TYPED_TEST(StorageConformance, RenameMoveDelete) {
    const std::string root = this->Root();
    const std::string folder = this->Fs().CreatFolder("dest", root)->GetID();
    const std::string content = this->Bytes(5000, 3);
    std::unique_ptr<FileInfo> put = this->Put("a.bin", root, content);

    // An empty parent means the entry stays in its folder, which the parent check below confirms.
    std::unique_ptr<FileInfo> renamed = this->Fs().MoveFile(put->GetID(), "b.bin", "");
    EXPECT_EQ(renamed->GetName(), "b.bin");
    EXPECT_EQ(renamed->GetParents(), std::set<std::string>{root});
    EXPECT_EQ(this->side.Fetch(renamed->GetID()) == content, true);

    // Each step uses the id returned by the step before, since a side whose ids are paths gives
    // the entry a new one on a move.
    std::unique_ptr<FileInfo> moved = this->Fs().MoveFile(renamed->GetID(), "c.bin", folder);
    EXPECT_EQ(moved->GetName(), "c.bin");
    EXPECT_EQ(moved->GetParents(), std::set<std::string>{folder});
    std::unique_ptr<FileList> list = this->Fs().ListFolder(folder);
    std::set<std::string> names;
    while (list->HasMore()) names.insert(list->Next()->GetName());
    EXPECT_EQ(names, std::set<std::string>{"c.bin"});

    std::unique_ptr<FileInfo> deleted = this->Fs().Delete(moved->GetID());
    EXPECT_TRUE(deleted->IsDeleted());
    this->ExpectGone(moved->GetID());
    std::unique_ptr<FileList> empty = this->Fs().ListFolder(folder);
    EXPECT_FALSE(empty->HasMore());
}

TYPED_TEST(StorageConformance, ListingOfMoreThanOnePage) {
    this->side.UseSmallPages();
    const std::string folder = this->Fs().CreatFolder("many", this->Root())->GetID();
    std::set<std::string> made;
    for (int i = 0; i < 25; ++i) {
        const std::string name = "n" + std::to_string(i);
        made.insert(name);
        // Odd numbers become folders and even ones files, 12 and 13 of the 25, so both kinds are
        // spread through the listing.
        if (i % 2) {
            this->Fs().CreatFolder(name, folder);
        } else {
            this->Put(name, folder, name);
        }
    }
    std::unique_ptr<FileList> list = this->Fs().ListFolder(folder);
    // A multiset keeps repeats. An entry delivered on two pages would leave the set of names
    // equal, but make 26 seen against 25 made.
    std::multiset<std::string> seen;
    while (list->HasMore()) seen.insert(list->Next()->GetName());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made);
    EXPECT_EQ(seen.size(), made.size());
}

TYPED_TEST(StorageConformance, ChangeFeedAfterEachWrite) {
    if (!this->side.bCursorFeed) {
        // This side's feed is its watcher's queue, not a cursor over its own writes.
        EXPECT_FALSE(this->Fs().ListChange()->HasCursor());
        return;
    }
    ASSERT_TRUE(this->Fs().SupportChange());
    const std::string root = this->Root();
    std::string folder;
    // The lambda assigns folder while ChangedBy runs, and count reads it only afterwards, so the
    // lookup uses the new id.
    EXPECT_EQ(
        this->ChangedBy([&] { folder = this->Fs().CreatFolder("f", root)->GetID(); }).count(folder),
        1u);
    std::string file;
    EXPECT_EQ(this->ChangedBy([&] { file = this->Put("x", root, "1")->GetID(); }).count(file), 1u);
    EXPECT_EQ(
        this->ChangedBy([&] { this->Fs().UpdateFile(*this->Source("22"), file); }).count(file), 1u);
    EXPECT_EQ(this->ChangedBy([&] { this->Fs().MoveFile(file, "y", folder); }).count(file), 1u);
    // The id from the Put is still used after the update and the move, so a side with a cursor
    // feed must keep ids through both to pass.
    EXPECT_EQ(this->ChangedBy([&] { this->Fs().Delete(file); }).count(file), 1u);
}

TYPED_TEST(StorageConformance, MissingParentAndExistingName) {
    const std::string root = this->Root();
    const std::string missing = this->side.MissingID();
    // Confirms first that the id really names nothing, as the two refusals below depend on it.
    this->ExpectGone(missing);
    this->ExpectMissingParent([&] { this->Fs().CreatFolder("x", missing); });
    this->ExpectMissingParent([&] { this->Put("x", missing, "x"); });

    std::unique_ptr<FileInfo> first = this->Put("same", root, "1");
    std::unique_ptr<FileInfo> other = this->Put("other", root, "2");
    if (!this->side.bDuplicateNames) {
        this->ExpectCode(17, [&] { this->Put("same", root, "3"); });
        // Renaming within the folder must respect a taken name just as an upload does, rather than
        // replace the file that holds it.
        this->ExpectCode(17, [&] { this->Fs().MoveFile(other->GetID(), "same", ""); });
    } else {
        // Names are no keys on this side: the second file stands beside the first.
        EXPECT_NE(this->Put("same", root, "3")->GetID(), first->GetID());
        EXPECT_EQ(this->Fs().MoveFile(other->GetID(), "same", "")->GetName(), "same");
    }
}

}  // namespace
