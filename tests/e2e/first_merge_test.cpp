// A local folder connected to a Drive folder that already holds the same tree (names,
// content and times): the first run merges the two, moving no file and making no folder,
// while the remote listing takes far longer than the local index.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timetext.h"
#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;

constexpr int kTopFolders = 100;
constexpr int kSubFolders = 10;
constexpr int kFiles = 10;
constexpr long long kModified = 1600000000;

std::string Numbered(const std::string& name, int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%05d", n);
    return name + text;
}

// `count` items named `name` and a five-digit number in `parent`, in number order.
std::vector<std::string> CreateRemote(SyncWorld& world, const std::string& parent,
                                      const std::string& name, const std::string& type, int count,
                                      const std::string& content = "") {
    Json rule;
    rule.AddObject("name", Json(name));
    rule.AddObject("parent", Json(parent));
    rule.AddObject("type", Json(type));
    rule.AddObject("count", Json(count));
    rule.AddObject("modifiedTime", Json(TimeToString(kModified)));
    if (type == "file") rule.AddObject("content", Json(content));
    Json ids = world.Fake().Control("drive/create", rule.ToJsonString(false));
    std::vector<std::string> result;
    for (int i = 0; i < ids.GetArraySize(); ++i) result.push_back(ids[i].ToString());
    return result;
}

void WriteLocalAt(const SyncWorld& world, const std::string& path, const std::string& content) {
    world.WriteLocal(path, content);
    const std::string target = world.LocalRoot() + "/" + path;
    struct timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0) << target;
}

// Names held twice in one folder of the service.
std::vector<std::string> DuplicateNames(SyncWorld& world) {
    Json items = world.Fake().Control("drive/tree");
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<std::string> twice;
    for (int i = 0; i < items.GetArraySize(); ++i) {
        if (items[i]["trashed"].ToBoolean() || !items[i].Has("parents")) continue;
        const std::string name = items[i]["name"].ToString();
        if (!seen.emplace(items[i]["parents"][0].ToString(), name).second) twice.push_back(name);
    }
    return twice;
}

// Requests that put content or a new item on the service.
int Creations(SyncWorld& world) {
    Json log = world.Fake().Requests();
    int count = 0;
    for (int i = 0; i < log.GetArraySize(); ++i) {
        const std::string method = log[i]["method"].ToString();
        const std::string path = log[i]["path"].ToString();
        if (path.rfind("/upload/", 0) == 0 || (method == "POST" && path == "/drive/v3/files")) {
            ++count;
        }
    }
    return count;
}

// The paths in which the two trees differ, at most ten of them.
std::string Differences(const TreeContent& expected, const TreeContent& actual) {
    std::map<std::string, std::string> differ;
    for (const auto& [path, content] : expected) {
        auto found = actual.find(path);
        if (found == actual.end())
            differ[path] = "missing";
        else if (found->second != content)
            differ[path] = "other content";
    }
    for (const auto& [path, content] : actual) {
        if (expected.count(path) == 0) differ[path] = "extra";
    }
    std::string text = std::to_string(differ.size()) + " differ";
    int shown = 0;
    for (const auto& [path, what] : differ) {
        if (++shown > 10) break;
        text += "\n  " + path + ": " + what;
    }
    return text;
}

TEST(EndToEnd, IdenticalTreesOnBothSidesMergeWithoutTransfers) {
    SyncWorld::Options options;
    options.bLongTokens = true;
    SyncWorld world(options);
    ExpectedTree expected;
    const std::vector<std::string> tops =
        CreateRemote(world, world.RemoteRoot(), "top", "folder", kTopFolders);
    for (int t = 0; t < kTopFolders; ++t) {
        const std::string top = Numbered("top", t);
        world.MakeLocalFolder(top);
        expected.Folder(top);
        const std::vector<std::string> subs =
            CreateRemote(world, tops[t], "sub", "folder", kSubFolders);
        for (int s = 0; s < kSubFolders; ++s) {
            const std::string sub = top + "/" + Numbered("sub", s);
            world.MakeLocalFolder(sub);
            expected.Folder(sub);
            const std::string content = "the files of " + sub;
            CreateRemote(world, subs[s], "file", "file", kFiles, content);
            for (int f = 0; f < kFiles; ++f) {
                const std::string file = sub + "/" + Numbered("file", f);
                WriteLocalAt(world, file, content);
                expected.File(file, content);
            }
        }
    }
    ASSERT_EQ(expected.Content().size(), 11100u);
    ASSERT_EQ(world.RemoteTree(), expected.Content());
    world.Fake().ClearRequests();

    world.StartDaemon(ScaledDaemon());
    TreeContent local;
    TreeContent remote;
    const bool settled = SyncWorld::WaitFor(
        [&] {
            if (!world.Idle()) return false;
            local = world.LocalTree();
            remote = world.RemoteTree();
            return local.size() >= expected.Content().size() && world.Idle();
        },
        std::chrono::minutes(12), std::chrono::seconds(1));
    ASSERT_TRUE(settled) << "the daemon did not come to rest";

    EXPECT_EQ(Creations(world), 0);
    EXPECT_EQ(DuplicateNames(world), std::vector<std::string>{});
    EXPECT_TRUE(local == expected.Content()) << "local: " << Differences(expected.Content(), local);
    EXPECT_TRUE(remote == expected.Content())
        << "remote: " << Differences(expected.Content(), remote);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace
