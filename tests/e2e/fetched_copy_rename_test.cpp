// A file put in the cloud comes down, and another local file is renamed onto the fetched copy:
// the rename replaces the copy, so the service ends with one entry of that name, holding what
// the rename brought. Or the fetched copy itself is renamed to the other spelling of its name
// (composed to decomposed or back): the service ends with the one entry under the new spelling.
// The service allows two entries of one name, so nothing else keeps them apart; the name is
// written both composed and decomposed, which the service tells apart.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "e2e_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// When the rename follows the copy's arrival: at once, a second (scaled) later, or once the
// daemon has settled after fetching it.
enum class When { kAtOnce, kSecondLater, kSettled };

struct Case {
    const char* label;
    std::string name;
    // Empty: x.txt is renamed onto `name`; else the copy is renamed to this.
    std::string copyRenamedTo;
    When when;
};

void PrintTo(const Case& tested, std::ostream* out) {
    *out << tested.label;
}

// How many entries named `name` the service holds directly in the task's folder, outside its
// trash: the tree compared by path counts two of them as one.
int RemoteCopies(SyncWorld& world, const std::string& name) {
    int copies = 0;
    for (const RemoteItem& item : world.Service().Items()) {
        if (item.strParentId == world.RemoteRoot() && item.strName == name) ++copies;
    }
    return copies;
}

class RenameOntoAFetchedCopy : public testing::TestWithParam<Case> {};

TEST_P(RenameOntoAFetchedCopy, LeavesOneEntryOfTheName) {
    const Case& tested = GetParam();
    const bool bCopyRenamed = !tested.copyRenamedTo.empty();
    SyncWorld world;
    world.WriteLocal("x.txt", "x, renamed onto the copy");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(
        Converges(world, ExpectedTree().File("x.txt", "x, renamed onto the copy"), seconds(90)));

    world.CreateRemote(tested.name, "put in the cloud");
    if (tested.when == When::kSettled) {
        ASSERT_TRUE(Converges(world,
                              ExpectedTree()
                                  .File("x.txt", "x, renamed onto the copy")
                                  .File(tested.name, "put in the cloud"),
                              seconds(90)));
    } else {
        ASSERT_TRUE(SyncWorld::WaitFor([&] { return world.LocalTree().count(tested.name) > 0; },
                                       seconds(60), milliseconds(2)))
            << "the copy did not come down";
        if (tested.when == When::kSecondLater)
            std::this_thread::sleep_for(milliseconds(1000 / kScale));
    }

    if (bCopyRenamed) {
        world.RenameLocal(tested.name, tested.copyRenamedTo);
        EXPECT_TRUE(Converges(world,
                              ExpectedTree()
                                  .File("x.txt", "x, renamed onto the copy")
                                  .File(tested.copyRenamedTo, "put in the cloud"),
                              seconds(90)))
            << world.DaemonOutput();
        EXPECT_EQ(RemoteCopies(world, tested.copyRenamedTo), 1);
        EXPECT_EQ(RemoteCopies(world, tested.name), 0);
    } else {
        world.RenameLocal("x.txt", tested.name);
        EXPECT_TRUE(Converges(world, ExpectedTree().File(tested.name, "x, renamed onto the copy"),
                              seconds(90)))
            << world.DaemonOutput();
        EXPECT_EQ(RemoteCopies(world, tested.name), 1);
    }
    EXPECT_EQ(world.Status()["failed_list"].GetArraySize(), 0);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, RenameOntoAFetchedCopy,
    testing::Values(Case{"ComposedAtOnce", "\xc3\xa9", "", When::kAtOnce},
                    Case{"DecomposedAtOnce", "e\xcc\x81", "", When::kAtOnce},
                    Case{"ComposedOnceSettled", "\xc3\xa9", "", When::kSettled},
                    Case{"DecomposedOnceSettled", "e\xcc\x81", "", When::kSettled},
                    Case{"CopyToDecomposedAtOnce", "\xc3\xa9", "e\xcc\x81", When::kAtOnce},
                    Case{"CopyToComposedAtOnce", "e\xcc\x81", "\xc3\xa9", When::kAtOnce},
                    Case{"CopyToDecomposedSecondLater", "\xc3\xa9", "e\xcc\x81",
                         When::kSecondLater},
                    Case{"CopyToComposedSecondLater", "e\xcc\x81", "\xc3\xa9", When::kSecondLater},
                    Case{"CopyToDecomposedOnceSettled", "\xc3\xa9", "e\xcc\x81", When::kSettled},
                    Case{"CopyToComposedOnceSettled", "e\xcc\x81", "\xc3\xa9", When::kSettled}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
