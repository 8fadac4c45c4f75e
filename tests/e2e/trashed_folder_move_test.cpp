// A file moved locally into or out of a folder while the cloud trashes that folder, the trash
// landing just before the move or while the service holds it. The trash did not take the
// file, which was elsewhere or on its way when the folder went: the file ends on both sides
// at the place the local move gave it, and nothing is left on the local side only.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "e2e_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Case {
    const char* label;
    const char* from;
    const char* to;
    // Trashed before the local move, the feed held so that only the daemon's own reads can
    // tell; else while the service holds the daemon's move.
    bool bTrashFirst;
    // Both sides once the trash has been read.
    ExpectedTree expected;
    // The feed held as well, so that the daemon hears of the trash after the move's answer.
    bool bFeedHeld = false;
};

void PrintTo(const Case& tested, std::ostream* out) {
    *out << tested.label;
}

class MoveWhileTheFolderIsTrashed : public testing::TestWithParam<Case> {};

TEST_P(MoveWhileTheFolderIsTrashed, KeepsTheFileOnBothSides) {
    const Case& tested = GetParam();
    SyncWorld world;
    world.MakeLocalFolder("d");
    world.MakeLocalFolder("e");
    world.WriteLocal(tested.from, "f, moved");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(
        world, ExpectedTree().Folder("d").Folder("e").File(tested.from, "f, moved"), seconds(90)));

    const std::string path = "/drive/v3/files/" + world.RemoteId(tested.from);
    auto moveSent = [&] {
        return CountRequests(world, [&](const std::string& method, const std::string& at) {
                   return method == "PATCH" && at == path;
               }) > 0;
    };
    if (tested.bTrashFirst) {
        std::chrono::steady_clock::time_point heldUntil;
        ASSERT_TRUE(HoldNextFeedRead(world, &heldUntil));
        world.TrashRemote("d");
        world.Fake().ClearRequests();
        world.RenameLocal(tested.from, tested.to);
        // The daemon reads or writes the file while the feed still hides the trashing.
        ASSERT_TRUE(SyncWorld::WaitFor(
            [&] {
                return CountRequests(world, [&](const std::string&, const std::string& at) {
                           return at == path;
                       }) > 0;
            },
            std::chrono::duration_cast<milliseconds>(heldUntil - std::chrono::steady_clock::now()),
            milliseconds(10)))
            << "the daemon did not act while the feed was held";
    } else {
        // The service holds the move until the folder is in the trash.
        std::chrono::steady_clock::time_point heldUntil;
        if (tested.bFeedHeld) {
            ASSERT_TRUE(HoldNextFeedRead(world, &heldUntil));
        }
        world.Fake().ClearRequests();
        world.Fake().AddFault(R"({"method": "PATCH", "path": ")" + path + R"(", "delay": 3})");
        world.RenameLocal(tested.from, tested.to);
        ASSERT_TRUE(SyncWorld::WaitFor(moveSent, seconds(60), milliseconds(10)))
            << "the daemon sent no move";
        world.TrashRemote("d");
    }

    EXPECT_TRUE(Converges(world, tested.expected, seconds(90))) << world.DaemonOutput();
    EXPECT_EQ(world.Status()["failed_list"].GetArraySize(), 0);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    IntoOrOutOf, MoveWhileTheFolderIsTrashed,
    testing::Values(Case{"IntoWhileMoved", "f.txt", "d/f.txt", false,
                         ExpectedTree().Folder("d").Folder("e").File("d/f.txt", "f, moved")},
                    Case{"IntoWhileMovedFeedHeld", "f.txt", "d/f.txt", false,
                         ExpectedTree().Folder("d").Folder("e").File("d/f.txt", "f, moved"), true},
                    Case{"OutOfWhileMoved", "d/f.txt", "e/f.txt", false,
                         ExpectedTree().Folder("e").File("e/f.txt", "f, moved")},
                    Case{"OutOfJustTrashed", "d/f.txt", "e/f.txt", true,
                         ExpectedTree().Folder("e").File("e/f.txt", "f, moved")}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
