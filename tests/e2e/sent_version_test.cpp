// What an upload records is what it sent. Yandex Disk stamps every upload with its own time,
// so by time the uploaded copy always looks later than the local file: a save made while the
// previous version was on its way must stay a local change, sent next, and never be replaced
// by the copy that was on its way. A copy the service stored cut short is sent again, never
// fetched over the good file.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e_fixture.h"
#include "yandex_sync_service.h"

namespace {

using std::chrono::seconds;

constexpr const char* kUploadTarget = R"("path_prefix": "/upload-target/")";

bool UploadArrived(SyncWorld& world) {
    return CountRequests(world, [](const std::string& method, const std::string& path) {
               return method == "PUT" && path.rfind("/upload-target/", 0) == 0;
           }) > 0;
}

struct SaveCase {
    const char* name;
    bool bAppend;  // the file grows (a copy still being written); else it is saved anew
};

// The scaled-clock daemon over the Yandex fake, started and at rest with nothing to sync.
class YandexWorld : public ::testing::Test {
  protected:
    YandexWorld() : world(Options()) {}
    void SetUp() override {
        world.StartDaemon(ScaledDaemon());
        ASSERT_TRUE(Converges(world, ExpectedTree(), seconds(90)));
    }
    static SyncWorld::Options Options() {
        SyncWorld::Options options;
        options.startService = StartYandexSyncService;
        options.bLongTokens = true;
        return options;
    }

    SyncWorld world;
};

class SentVersion : public YandexWorld, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SentVersion, ASaveWhileTheFormerVersionUploadsIsSentNextAndKept) {
    // The upload of the first version is held at the service while the file is saved again.
    world.Fake().ClearRequests();
    world.Fake().AddFault(std::string("{") + kUploadTarget + R"(, "delay": 3})");
    const std::string first(200000, 'a');
    world.WriteLocal("doc.bin", first);
    ASSERT_TRUE(SyncWorld::WaitFor([&] { return UploadArrived(world); }, seconds(60),
                                   std::chrono::milliseconds(10)));
    const std::string tail = "and the rest, written while the first part was sent";
    if (GetParam().bAppend) {
        std::ofstream(world.LocalRoot() + "/doc.bin", std::ios::app) << tail;
    } else {
        world.WriteLocal("doc.bin", "the second version, saved during the upload");
    }
    const std::string last =
        GetParam().bAppend ? first + tail : "the second version, saved during the upload";

    ExpectedTree expected;
    expected.File("doc.bin", last);
    EXPECT_TRUE(Converges(world, expected, seconds(90)));
    EXPECT_EQ(world.Status()["failed_list"].GetArraySize(), 0);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

INSTANTIATE_TEST_SUITE_P(Saves, SentVersion,
                         ::testing::Values(SaveCase{"saved_anew", false},
                                           SaveCase{"still_growing", true}),
                         [](const auto& info) { return std::string(info.param.name); });

using SentVersionReadBack = YandexWorld;

TEST_F(SentVersionReadBack, ACopyStoredShortIsSentAgainAndNeverFetched) {
    world.Fake().AddFault(std::string("{") + kUploadTarget + R"(, "drop_tail": 1})");
    const std::string content(79324, 'k');
    world.WriteLocal("whole.bin", content);
    ExpectedTree expected;
    expected.File("whole.bin", content);
    bool bLocalCut = false;
    const bool settled = SyncWorld::WaitFor(
        [&] {
            const TreeContent local = world.LocalTree();
            auto found = local.find("whole.bin");
            if (found != local.end() && found->second != Md5Hex(content)) bLocalCut = true;
            return local == expected.Content() && world.RemoteTree() == expected.Content() &&
                   world.Idle();
        },
        seconds(90), std::chrono::milliseconds(50));
    EXPECT_TRUE(settled) << world.DaemonOutput();
    EXPECT_FALSE(bLocalCut);
    EXPECT_NE(world.DaemonOutput().find("differs from what was sent: size 79323, sent 79324"),
              std::string::npos);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace
