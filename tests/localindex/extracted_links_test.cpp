// Links to sibling folders that arrive while the task runs, as an archive's extraction makes
// them: whatever order the archive holds, the index ends as a fresh walk of the tree sees it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <system_error>

#include <gmock/gmock.h>

#include "base/paths.h"
#include "index_and_walk.h"

namespace {

class ExtractedLinks : public IndexAndWalkTest {
  protected:
    // A documentation tree: two folders with content, links to them from siblings, and a
    // link that leads out of the task's folder.
    void MakeSource() {
        const std::string src = dir / "src";
        for (const char* folder : {"", "/cpp", "/cpp/C++", "/gcc-12-base", "/outside"}) {
            ASSERT_EQ(mkdir((src + folder).c_str(), 0755), 0) << folder;
        }
        WriteTextFile(src + "/cpp/README.Bugs", "bugs");
        WriteTextFile(src + "/cpp/C++/README.C++", "c++ notes");
        WriteTextFile(src + "/gcc-12-base/changelog", "changes");
        WriteTextFile(src + "/outside/secret", "not to be synced");
        for (const auto& [link, target] : std::map<std::string, std::string>{
                 {"g++", "cpp"}, {"gcc", "cpp"}, {"libcc1-0", "gcc-12-base"}}) {
            ASSERT_EQ(symlink(target.c_str(), (src + "/" + link).c_str()), 0) << link;
        }
        ASSERT_EQ(symlink((src + "/outside").c_str(), (src + "/away").c_str()), 0);
    }

    // The archive of the source's `members`, in that order.
    std::string Archive(const std::string& name, const std::string& members) {
        const std::string path = dir / name;
        const std::string command = "tar -cf '" + path + "' -C '" + (dir / "src") + "' " + members;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    void Extract(const std::string& archive, const std::string& into) {
        const std::string command = "tar -xf '" + archive + "' -C '" + Abs(into) + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // The indexer has applied everything and its index below `id` is what a walk sees.
    testing::AssertionResult IndexMatchesWalk(const std::string& id) {
        Tree indexed;
        Tree walked;
        if (WaitFor([&] {
                walked = Walked(id);
                indexed = Indexed(id);
                return !upTask->bLocalIndexing && indexed == walked;
            })) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "index: " << testing::PrintToString(indexed)
                                           << "\nwalk: " << testing::PrintToString(walked);
    }
};

TEST_F(ExtractedLinks, LinksToSiblingFoldersAreWalkedAndWatchedInEitherOrder) {
    MakeSource();
    struct Case {
        const char* name;
        const char* members;
    };
    const Case cases[] = {
        {"target-first", "cpp gcc-12-base outside g++ gcc libcc1-0 away"},
        {"link-first", "g++ gcc libcc1-0 away cpp gcc-12-base outside"},
    };
    Prepare();
    RunTreeIndex();
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string folder = std::string("/") + each.name;
        MakeFolder(folder);
        Extract(Archive(std::string(each.name) + ".tar", each.members), folder);
        ASSERT_TRUE(IndexMatchesWalk(folder));
        const Tree indexed = Indexed(folder);
        EXPECT_EQ(indexed.at(folder + "/g++/C++/README.C++"), "9");
        EXPECT_EQ(indexed.at(folder + "/libcc1-0/changelog"), "7");
        EXPECT_EQ(indexed.at(folder + "/away"), "other");
        EXPECT_EQ(indexed.count(folder + "/away/secret"), 0u);

        // The links' folders are watched: a file made through the target is seen under
        // every path that reaches it.
        Write(folder + "/cpp/C++/later.txt", "later");
        ASSERT_TRUE(IndexMatchesWalk(folder));
        EXPECT_EQ(Indexed(folder).count(folder + "/gcc/C++/later.txt"), 1u);
    }
    EXPECT_EQ(Stop(), "");
}

// Links extracted long before their targets: the indexer has already recorded them as
// leading to nothing when the targets arrive, and only the targets' events come. The targets
// arrive by extraction, moved in from out of the root, or renamed inside it.
TEST_F(ExtractedLinks, LinksRecordedBeforeTheirTargetsArriveAreWalkedWhenTheyDo) {
    MakeSource();
    const std::string links = Archive("links.tar", "g++ gcc libcc1-0 away");
    const std::string targets = Archive("targets.tar", "cpp gcc-12-base outside");
    Prepare();
    RunTreeIndex();
    const std::string staging = dir / "staging";
    ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
    MakeFolder("/staging");
    for (const char* way : {"extracted", "moved-in", "renamed"}) {
        SCOPED_TRACE(way);
        const std::string folder = std::string("/") + way;
        MakeFolder(folder);
        Extract(links, folder);
        // Changes are applied in their order: the marker's row follows the links' changes.
        Write(folder + "/marker", "after the links");
        ASSERT_TRUE(WaitFor([&] { return HasLiveRow(folder + "/marker"); }));
        EXPECT_FALSE(HasLiveRow(folder + "/g++"));
        if (way == std::string("extracted")) {
            Extract(targets, folder);
        } else {
            const std::string from = way == std::string("renamed") ? Abs("/staging") : staging;
            ASSERT_EQ(std::system(("tar -xf '" + targets + "' -C '" + from + "'").c_str()), 0);
            for (const char* name : {"/cpp", "/gcc-12-base", "/outside"}) {
                ASSERT_EQ(rename((from + name).c_str(), Abs(folder + name).c_str()), 0) << name;
            }
        }
        ASSERT_TRUE(IndexMatchesWalk(folder));
        EXPECT_EQ(Indexed(folder).at(folder + "/g++/C++/README.C++"), "9");
        Write(folder + "/gcc-12-base/later.txt", "later");
        ASSERT_TRUE(IndexMatchesWalk(folder));
        EXPECT_EQ(Indexed(folder).count(folder + "/libcc1-0/later.txt"), 1u);
    }
    EXPECT_EQ(Stop(), "");
}

// A link that leads to nothing when the task starts waits for no arrival; the next start
// walks it, though neither its folder nor the root has changed.
TEST_F(ExtractedLinks, LinkToNothingAtTheStartIsWalkedByTheNextStart) {
    MakeFolder("/doc");
    ASSERT_EQ(symlink("../cpp", Abs("/doc/g++").c_str()), 0);
    Stamp("/doc");
    Prepare();
    Stamp("/");
    RunTreeIndex();
    MakeFolder("/cpp");
    Write("/cpp/README.Bugs", "bugs");
    ASSERT_TRUE(WaitFor([&] { return HasLiveRow("/cpp/README.Bugs"); }));
    EXPECT_FALSE(HasLiveRow("/doc/g++/README.Bugs"));
    EXPECT_EQ(Stop(), "");

    Stamp("/");
    RunTreeIndex();
    ASSERT_TRUE(IndexMatchesWalk("/doc"));
    EXPECT_EQ(Indexed("/doc").at("/doc/g++/README.Bugs"), "4");
    EXPECT_EQ(Stop(), "");
}

}  // namespace
