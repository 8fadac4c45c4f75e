// An archive of a documentation tree of a whole system's size, with links to sibling folders
// as such trees hold them, extracted into the folder of a running task: once the watcher's
// changes have settled and been applied, the index is what a fresh walk of the tree sees.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "index_and_walk.h"
#include "support/scaled_clock.h"

namespace {

// Slow enough that a change settles only after the whole archive has been extracted, as on
// the real clock: the indexer then applies changes that describe a tree already complete.
ScaledClock& ExtractionClock() {
    // Never destroyed, as the process's clock: a thread may read it while the test ends.
    static ScaledClock& clock = *std::make_unique<ScaledClock>(20).release();
    return clock;
}

class ExtractedTree : public IndexAndWalkTest {
  protected:
    // One member of the archive: a folder, a file, or a link with its text.
    struct Member {
        std::string path;
        std::string link;
        bool bFolder = false;
    };
    // The members of one folder: itself, its links, its files and its subfolders' members.
    struct Folder {
        Member self;
        std::vector<Member> links;
        std::vector<Member> files;
        std::vector<Folder> folders;
    };

    static Folder MakeFolderNode(const std::string& path) {
        Folder folder;
        folder.self.path = path;
        folder.self.bFolder = true;
        return folder;
    }
    static void AddFiles(Folder& folder, const std::string& stem, int count) {
        for (int i = 0; i < count; ++i) {
            folder.files.push_back({folder.self.path + "/" + stem + std::to_string(i), "", false});
        }
    }
    static std::string Package(int i) {
        char name[16];
        snprintf(name, sizeof(name), "pkg%03d", i);
        return name;
    }

    // About 9,000 entries in 400 packages' folders, some with examples and html subfolders;
    // 40 links from the top to sibling packages (every eighth to another link), links inside
    // packages to other packages' examples through "..", a link to a file, one to nothing
    // beneath the root and one out of it.
    static Folder DocTree() {
        Folder doc = MakeFolderNode("doc");
        for (int i = 0; i < 400; ++i) {
            Folder package = MakeFolderNode("doc/" + Package(i));
            package.files.push_back({package.self.path + "/copyright", "", false});
            package.files.push_back({package.self.path + "/changelog.Debian.gz", "", false});
            AddFiles(package, "README.", i % 5 + 2);
            if (i % 3 == 0) {
                Folder examples = MakeFolderNode(package.self.path + "/examples");
                AddFiles(examples, "example", 30);
                package.folders.push_back(std::move(examples));
            }
            if (i % 10 == 0) {
                Folder html = MakeFolderNode(package.self.path + "/html");
                AddFiles(html, "page", 5);
                Folder statics = MakeFolderNode(html.self.path + "/_static");
                AddFiles(statics, "script", 45);
                html.folders.push_back(std::move(statics));
                package.folders.push_back(std::move(html));
            }
            if (i % 50 == 2) {
                const std::string other = Package((i * 7 + 3) % 400 / 3 * 3);
                package.links.push_back(
                    {package.self.path + "/more-examples", "../" + other + "/examples", false});
            }
            if (i == 4) package.links.push_back({package.self.path + "/Changes", "copyright"});
            if (i == 5) {
                package.links.push_back(
                    {package.self.path + "/manual", "../../gtk-doc/html/" + Package(i)});
            }
            if (i == 7) package.links.push_back({package.self.path + "/away", "/"});
            doc.folders.push_back(std::move(package));
        }
        for (int j = 0; j < 40; ++j) {
            char name[16];
            snprintf(name, sizeof(name), "lnk%02d", j);
            char previous[16];
            snprintf(previous, sizeof(previous), "lnk%02d", j - 1);
            const std::string target = j % 8 == 7 ? previous : Package((j * 37 + 11) % 400);
            doc.links.push_back({"doc/" + std::string(name), target, false});
        }
        return doc;
    }

    // Targets first: every folder and file, then every link. Links first: the links of each
    // folder, latest first, before anything else in it, and those of the top before all.
    static void TargetsFirst(const Folder& folder, std::vector<Member>& order,
                             std::vector<Member>& links) {
        order.push_back(folder.self);
        for (const Member& file : folder.files) order.push_back(file);
        for (const Folder& sub : folder.folders) TargetsFirst(sub, order, links);
        links.insert(links.end(), folder.links.begin(), folder.links.end());
    }
    static void LinksFirst(const Folder& folder, std::vector<Member>& order) {
        order.push_back(folder.self);
        order.insert(order.end(), folder.links.rbegin(), folder.links.rend());
        for (const Member& file : folder.files) order.push_back(file);
        for (const Folder& sub : folder.folders) LinksFirst(sub, order);
    }

    // The tree made in the source folder; its entries in the order `targetsFirst` says.
    std::vector<Member> Build(bool targetsFirst) {
        const Folder doc = DocTree();
        std::vector<Member> order;
        if (targetsFirst) {
            std::vector<Member> links;
            TargetsFirst(doc, order, links);
            order.insert(order.end(), links.begin(), links.end());
        } else {
            LinksFirst(doc, order);
        }
        return order;
    }

    void MakeSource(const std::vector<Member>& members) {
        const std::string src = dir / "src";
        if (access(src.c_str(), F_OK) == 0) return;
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        for (const Member& member : members) {
            const std::string path = src + "/" + member.path;
            if (member.bFolder) {
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << member.path;
            } else if (!member.link.empty()) {
                ASSERT_EQ(symlink(member.link.c_str(), path.c_str()), 0) << member.path;
            } else {
                WriteTextFile(path, "content of " + member.path);
            }
        }
    }

    // The archive of `members` in their order, every entry dated long ago.
    std::string Archive(const std::string& name, const std::vector<Member>& members) {
        const std::string list = dir / (name + ".list");
        {
            std::ofstream out(list);
            for (const Member& member : members) out << member.path << "\n";
        }
        const std::string path = dir / (name + ".tar");
        const std::string command = "tar --no-recursion --mtime=@" + std::to_string(kOld) +
                                    " -cf '" + path + "' -C '" + (dir / "src") + "' -T '" + list +
                                    "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    // Waits in real time, on what the indexer has recorded, for `done`.
    static bool Await(const std::function<bool()>& done, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void ExtractAndCompare(bool targetsFirst);

    ScopedClock slower{ExtractionClock()};
};

// The archive extracted into a folder of the running task; once the marker written after it
// is recorded, every change before it has been applied, and the index below the folder is
// what a walk sees there.
void ExtractedTree::ExtractAndCompare(bool targetsFirst) {
    const std::string name = targetsFirst ? "targets-first" : "links-first";
    const std::vector<Member> members = Build(targetsFirst);
    MakeSource(members);
    const std::string archive = Archive(name, members);
    Prepare();
    RunTreeIndex();
    const std::string folder = "/" + name;
    MakeFolder(folder);
    const std::string command = "tar -xf '" + archive + "' -C '" + Abs(folder) + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    Write("/marker", "after the extraction");
    ASSERT_TRUE(Await([&] { return HasLiveRow("/marker"); }, 120));
    const Tree walked = Walked(folder);
    const Tree indexed = Indexed(folder);
    std::vector<std::string> missing;
    std::vector<std::string> extra;
    for (const auto& [id, what] : walked) {
        auto found = indexed.find(id);
        if (found == indexed.end() || found->second != what) missing.push_back(id);
    }
    for (const auto& [id, what] : indexed) {
        if (!walked.count(id)) extra.push_back(id);
    }
    // A few names tell what went wrong; the counts tell how much.
    missing.resize(std::min<size_t>(missing.size(), 8));
    extra.resize(std::min<size_t>(extra.size(), 8));
    EXPECT_EQ(indexed.size(), walked.size());
    EXPECT_THAT(missing, testing::IsEmpty());
    EXPECT_THAT(extra, testing::IsEmpty());
    EXPECT_EQ(walked.count(folder + "/doc/lnk00/copyright"), 1u);
    EXPECT_EQ(Stop(), "");
}

TEST_F(ExtractedTree, TargetsBeforeTheirLinks) {
    ExtractAndCompare(true);
}

TEST_F(ExtractedTree, LinksBeforeTheirTargets) {
    ExtractAndCompare(false);
}

}  // namespace
