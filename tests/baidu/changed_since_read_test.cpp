// An update or delete given the version its caller read: the service has no conditional
// create, so the driver reads the entry again (from a listing: the search index may lag)
// right before the request that commits the write. For an update that is after the blocks
// went up, the window of minutes for a large file.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <system_error>

#include "baidu/baidu_file.h"
#include "driver_test.h"
#include "net/file_media.h"

namespace {

// Runs `beforeFreshRead` once, right before the driver's own fresh read: the last moment
// another client's write can land and still be seen.
class RacedBaidu : public BaiduDrive {
  public:
    using BaiduDrive::BaiduDrive;

    std::unique_ptr<FileInfo> GetFileInfoUncached(std::string id) override {
        if (beforeFreshRead) {
            std::function<void()> once = std::move(beforeFreshRead);
            beforeFreshRead = nullptr;
            once();
        }
        return BaiduDrive::GetFileInfoUncached(id);
    }

    std::function<void()> beforeFreshRead;
};

class BaiduChangedSinceReadTest : public BaiduDriverTest {};

TEST_F(BaiduChangedSinceReadTest, VersionIsTheListedDigestWithTheServerTime) {
    Connect();
    CreateFile("/a.txt", "one");
    const std::string first = upDrive->GetFileInfo("/a.txt")->GetVersion();
    EXPECT_EQ(first, Entry("/a.txt")["md5"].ToString() + "@" + std::to_string(kNow));
    CreateFile("/a.txt", "two");
    EXPECT_NE(upDrive->GetFileInfoUncached("/a.txt")->GetVersion(), first);
    CreateFolder("/dir");
    EXPECT_EQ(upDrive->GetFileInfo("/dir")->GetVersion(), "");
}

TEST_F(BaiduChangedSinceReadTest, WritesRefusedWhenAnotherClientWroteBeforeTheCommit) {
    enum class Other { Nothing, Writes, WritesUnindexed, Deletes };
    struct Case {
        const char* name;
        bool update;
        Other other;
    };
    int round = 0;
    for (const Case& c : {Case{"update, unchanged", true, Other::Nothing},
                          Case{"update, written meanwhile", true, Other::Writes},
                          Case{"update, written, search lags", true, Other::WritesUnindexed},
                          Case{"update, deleted meanwhile", true, Other::Deletes},
                          Case{"delete, unchanged", false, Other::Nothing},
                          Case{"delete, written meanwhile", false, Other::Writes},
                          Case{"delete, written, search lags", false, Other::WritesUnindexed}}) {
        SCOPED_TRACE(c.name);
        SetSearchLag(0);
        const std::string path = "/f" + std::to_string(++round) + ".txt";
        upOauth = SignIn();
        RacedBaidu drive(*upOauth, dir.Path());
        CreateFile(path, "seen");
        const std::string seen = drive.GetFileInfo(path)->GetVersion();
        ASSERT_FALSE(seen.empty());
        fake->ClearRequests();
        drive.beforeFreshRead = [&] {
            if (c.update) {
                EXPECT_EQ(RequestsTo(kSuperfile).size(), 1u) << "after the blocks";
            }
            if (c.other == Other::WritesUnindexed) SetSearchLag(1000);
            if (c.other != Other::Nothing && c.other != Other::Deletes) CreateFile(path, "theirs");
            if (c.other == Other::Deletes) Delete(path);
        };
        const std::string source = dir / "mine";
        std::ofstream(source, std::ios::binary) << "mine";
        File_Media media(source, File_Media::Read);
        int code = 0;
        try {
            if (c.update) {
                drive.UpdateFile(media, path, seen);
            } else {
                drive.Delete(path, seen);
            }
        } catch (const std::system_error& error) {
            code = error.code().value();
        }
        EXPECT_EQ(drive.beforeFreshRead, nullptr) << "read again";
        int commits = 0;
        for (const Json& request : RequestsTo(kFile)) {
            const std::string method = Query(request, "method");
            if (method == "create" ||
                (method == "filemanager" && Query(request, "opera") == "delete")) {
                ++commits;
            }
        }
        if (c.other == Other::Nothing) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(commits, 1);
            if (c.update) {
                EXPECT_EQ(Content(path)["size"].ToInt(), 4);
            }
            if (!c.update) {
                EXPECT_FALSE(Entry(path));
            }
            continue;
        }
        EXPECT_EQ(code, kChangedSinceRead);
        EXPECT_EQ(commits, 0) << "the blocks are never assembled, nothing is deleted";
        if (c.other == Other::Deletes) {
            EXPECT_FALSE(Entry(path));
        } else {
            EXPECT_EQ(Content(path)["size"].ToInt(), 6) << "their version stays";
        }
    }
}

}  // namespace
