// A local folder that reads as empty because its content is absent (an emptied root, a volume
// unmounted under the task) records no deletion: the task holds with its local folder lost
// until the content is back, and then goes on as if nothing had happened.

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>

#include "local_index_fixture.h"

namespace {

class AbsentRootTest : public LocalIndexTest {
  protected:
    void TearDown() override {
        LocalIndexTest::TearDown();
        // Whatever a failed case left mounted goes before the folder is removed.
        for (const std::string& point : vecMounted) umount2(point.c_str(), MNT_DETACH);
    }

    // Mounts a fresh tmpfs at `id`; false when this host refuses.
    bool MountAt(const std::string& id) {
        if (mount("none", Abs(id).c_str(), "tmpfs", 0, nullptr) != 0) {
            strMountError = strerror(errno);
            return false;
        }
        vecMounted.push_back(Abs(id));
        return true;
    }
    // False when the volume is busy: the run holds its temporary folder on a volume at the
    // root, which therefore cannot go while the task runs.
    bool Unmount(const std::string& id) {
        if (umount(Abs(id).c_str()) == 0) return true;
        EXPECT_EQ(errno, EBUSY) << strerror(errno);
        EXPECT_EQ(id, "/");
        return false;
    }

    // Fills the folder `id` with files, or with folders only, every entry stamped with kOld.
    void Fill(const std::string& id, bool bFiles) {
        const std::string base = id == "/" ? "" : id;
        if (bFiles) {
            for (const char* name : {"/x.txt", "/y.txt"}) {
                Write(base + name, name);
                Stamp(base + name);
            }
        } else {
            MakeFolder(base + "/d1");
            MakeFolder(base + "/d1/d2");
            MakeFolder(base + "/d3");
            for (const char* name : {"/d1/d2", "/d1", "/d3"}) Stamp(base + name);
        }
        Stamp(id);
    }

    // The run ended holding the task, with no local deletion recorded.
    void ExpectHeld(int knownRows) {
        ASSERT_TRUE(WaitFor([&] { return Ended(); }));
        EXPECT_THAT(Outcome(), ::testing::StartsWith("Root is empty"));
        EXPECT_TRUE(upTask->IsTaskError(SyncStatus::LOST_LOCAL_FOLDER));
        EXPECT_EQ(Count("L_DELETED=1"), 0);
        EXPECT_EQ(Count("L_ID IS NOT NULL"), knownRows);
    }

    // A whole tree index ends the hold.
    void ExpectResumed(int knownRows) {
        RunTreeIndex();
        EXPECT_FALSE(upTask->IsTaskError(SyncStatus::LOST_LOCAL_FOLDER));
        EXPECT_EQ(Count("L_DELETED=1"), 0);
        EXPECT_EQ(Count("L_ID IS NOT NULL"), knownRows);
        EXPECT_EQ(Stop(), "");
    }

    std::vector<std::string> vecMounted;
    std::string strMountError;
};

// Once with the root's own time changed by the emptying, once with it put back, so that the
// restart re-reads the known children instead of listing the root.
class RootEmptiedWhileStopped : public AbsentRootTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(RootEmptiedWhileStopped, RecordsNoDeletion) {
    BuildTree();
    Prepare();
    Stamp("/");
    RunTreeIndex();
    EXPECT_EQ(Stop(), "");
    const int known = Count("L_ID IS NOT NULL");

    for (const char* entry : {"/a", "/c", "/top.txt", "/#Recycle"}) {
        std::filesystem::remove_all(Abs(entry));
    }
    if (GetParam()) Stamp("/");
    Start();
    ExpectHeld(known);
    // Each retry holds again, and the error state is not lifted while it runs.
    std::atomic<int> listings{0};
    std::atomic<int> listingsHeld{0};
    pFS->OnList([&](const std::string& id) {
        if (id != "/") return;
        ++listings;
        if (upTask->IsTaskError(SyncStatus::LOST_LOCAL_FOLDER)) ++listingsHeld;
    });
    Start();
    ExpectHeld(known);
    EXPECT_EQ(listingsHeld, listings);
    pFS->OnList(nullptr);

    BuildTree();
    ExpectResumed(known);
}

INSTANTIATE_TEST_SUITE_P(RootTime, RootEmptiedWhileStopped, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Kept" : "Changed");
                         });

struct MountCase {
    const char* pszMountPoint;
    bool bFiles;
};

void PrintTo(const MountCase& value, std::ostream* out) {
    *out << value.pszMountPoint << (value.bFiles ? " with files" : " with folders only");
}

class UnmountWhileRunning : public AbsentRootTest,
                            public ::testing::WithParamInterface<MountCase> {};

TEST_P(UnmountWhileRunning, RecordsNoDeletion) {
    const MountCase param = GetParam();
    const std::string point = param.pszMountPoint;
    if (point != "/") MakeFolder(point);
    if (!MountAt(point)) GTEST_SKIP() << "cannot mount here: " << strMountError;
    Fill(point, param.bFiles);
    Prepare();
    Stamp("/");
    RunTreeIndex();
    const int known = Count("L_ID IS NOT NULL");

    if (!Unmount(point)) {
        EXPECT_EQ(Count("L_DELETED=1"), 0);
        EXPECT_EQ(Stop(), "");
        return;
    }
    ExpectHeld(known);

    // The volume comes back with the same content.
    ASSERT_TRUE(MountAt(point));
    Fill(point, param.bFiles);
    ExpectResumed(known);
}

INSTANTIATE_TEST_SUITE_P(Volumes, UnmountWhileRunning,
                         ::testing::Values(MountCase{"/", true}, MountCase{"/", false},
                                           MountCase{"/m", true}, MountCase{"/m", false}),
                         [](const ::testing::TestParamInfo<MountCase>& info) {
                             return std::string(info.param.pszMountPoint == std::string("/")
                                                    ? "AtRoot"
                                                    : "AtFolder") +
                                    (info.param.bFiles ? "WithFiles" : "WithFoldersOnly");
                         });

}  // namespace
