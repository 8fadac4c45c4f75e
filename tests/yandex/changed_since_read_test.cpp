// An update or delete given the version its caller read: the service takes no precondition,
// so the driver reads the entry again right before the request that commits the write. Another
// client's write that lands just before that read is kept, and the call is refused.

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "net/file_media.h"
#include "yandex_fixture.h"

namespace {

// Runs `beforeFreshRead` once, right before the driver's own fresh read: the last moment
// another client's write can land and still be seen.
class RacedYandex : public Yandex {
  public:
    using Yandex::Yandex;

    std::unique_ptr<FileInfo> GetFileInfoUncached(std::string id) override {
        if (beforeFreshRead) {
            std::function<void()> once = std::move(beforeFreshRead);
            beforeFreshRead = nullptr;
            once();
        }
        return Yandex::GetFileInfoUncached(id);
    }

    std::function<void()> beforeFreshRead;
};

class YandexChangedSinceReadTest : public YandexTest {
  protected:
    std::unique_ptr<RacedYandex> Raced() {
        upOauth = SignIn();
        auto drive = std::make_unique<RacedYandex>(*upOauth, dir.Path());
        fake->ClearRequests();
        return drive;
    }

    TempDir local;
};

TEST_F(YandexChangedSinceReadTest, VersionIsTheContentDigestWithTheServiceTime) {
    Connect();
    YandexFakeCreateFile(*fake, "/a.txt", "one", 1700000000);
    const std::string first = upDrive->GetFileInfo("/a.txt")->GetVersion();
    EXPECT_EQ(first.rfind(upDrive->GetFileInfo("/a.txt")->GetHashValue("MD5") + "@", 0), 0u);
    YandexFakeCreateFile(*fake, "/a.txt", "two", 1700000000);
    EXPECT_NE(upDrive->GetFileInfo("/a.txt")->GetVersion(), first);
    YandexFakeCreateFolder(*fake, "/dir");
    EXPECT_EQ(upDrive->GetFileInfo("/dir")->GetVersion(), "");
}

TEST_F(YandexChangedSinceReadTest, WritesRefusedWhenAnotherClientWroteBeforeTheCommit) {
    enum class Other { Nothing, Writes, Deletes };
    struct Case {
        const char* name;
        bool update;
        Other other;
    };
    for (const Case& c : {Case{"update, unchanged", true, Other::Nothing},
                          Case{"update, written meanwhile", true, Other::Writes},
                          Case{"update, deleted meanwhile", true, Other::Deletes},
                          Case{"delete, unchanged", false, Other::Nothing},
                          Case{"delete, written meanwhile", false, Other::Writes}}) {
        SCOPED_TRACE(c.name);
        fake->Control("yandex/reset", R"({"now": 1750000000})");
        std::unique_ptr<RacedYandex> drive = Raced();
        YandexFakeCreateFile(*fake, "/a.txt", "seen");
        const std::string seen = drive->GetFileInfo("/a.txt")->GetVersion();
        ASSERT_FALSE(seen.empty());
        size_t asksBeforeRead = 0;
        drive->beforeFreshRead = [&] {
            asksBeforeRead = RequestsTo("GET", kUpload).size();
            if (c.other == Other::Writes) YandexFakeCreateFile(*fake, "/a.txt", "theirs");
            if (c.other == Other::Deletes) YandexFakeDelete(*fake, "/a.txt");
        };
        WriteTextFile(local / "mine", "mine");
        File_Media media(local / "mine", File_Media::Read);
        int code = 0;
        try {
            if (c.update) {
                drive->UpdateFile(media, "/a.txt", seen);
            } else {
                drive->Delete("/a.txt", seen);
            }
        } catch (const std::system_error& error) {
            code = error.code().value();
        }
        if (c.update) {
            EXPECT_EQ(asksBeforeRead, 1u) << "read again only after the address";
        }
        if (c.other == Other::Nothing) {
            EXPECT_EQ(code, 0);
            if (c.update) {
                EXPECT_EQ(YandexFakeContent(*fake, "/a.txt"), "mine");
            }
            if (!c.update) {
                EXPECT_FALSE(YandexFakeExists(*fake, "/a.txt"));
            }
            continue;
        }
        EXPECT_EQ(code, kChangedSinceRead);
        EXPECT_TRUE(RequestsUnder(YandexFakePaths::kUpload).empty()) << "no content sent";
        EXPECT_TRUE(RequestsTo("DELETE", kResources).empty());
        if (c.other == Other::Writes) {
            EXPECT_EQ(YandexFakeContent(*fake, "/a.txt"), "theirs");
        }
        if (c.other == Other::Deletes) {
            EXPECT_FALSE(YandexFakeExists(*fake, "/a.txt"));
        }
    }
}

}  // namespace
