// A local folder that reads as empty because its content is absent (an emptied root, a volume
// unmounted under the task), or that is another folder than the one indexed (a folder put at the
// root's path, the folder beneath an unmounted volume with a file of its own), records no
// deletion: the task holds with its local folder lost until the content is back, and then goes
// on as if nothing had happened.

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>

#include "local_index_fixture.h"
#include "storage/folder_identity.h"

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
        EXPECT_THAT(Outcome(), ::testing::AnyOf(::testing::StartsWith("Root is empty"),
                                                ::testing::StartsWith("Folder replaced")));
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
    // A file of its own in the folder beneath the volume, as some set-ups leave to tell an
    // absent volume.
    bool bMarker = false;
};

void PrintTo(const MountCase& value, std::ostream* out) {
    *out << value.pszMountPoint << (value.bFiles ? " with files" : " with folders only")
         << (value.bMarker ? ", a marker beneath" : "");
}

class UnmountWhileRunning : public AbsentRootTest,
                            public ::testing::WithParamInterface<MountCase> {};

TEST_P(UnmountWhileRunning, RecordsNoDeletion) {
    const MountCase param = GetParam();
    const std::string point = param.pszMountPoint;
    if (point != "/") MakeFolder(point);
    if (param.bMarker) Write((point == "/" ? "" : point) + "/NOT-MOUNTED.txt", "no volume");
    if (!MountAt(point)) GTEST_SKIP() << "cannot mount here: " << strMountError;
    Fill(point, param.bFiles);
    Prepare();
    Stamp("/");
    RunTreeIndex();
    const int known = Count("L_ID IS NOT NULL");
    const std::string bound = upTask->upFileDB->GetLocalIdentity(point);
    EXPECT_NE(bound, "");

    if (!Unmount(point)) {
        EXPECT_EQ(Count("L_DELETED=1"), 0);
        EXPECT_EQ(Stop(), "");
        return;
    }
    ExpectHeld(known);
    // A start finds the same folder in its place.
    Start();
    ExpectHeld(known);

    // The volume comes back with the same content, on a new device: device numbers of such
    // volumes are reused, so a spacer volume takes the freed number until the volume gets
    // another one. It is taken as the same folder and bound anew.
    for (int i = 0;; ++i) {
        ASSERT_TRUE(MountAt(point));
        struct stat status;
        ASSERT_EQ(stat(Abs(point).c_str(), &status), 0);
        if (FolderIdentity::Of(status).Text() != bound) break;
        ASSERT_LT(i, 20) << "no other device number";
        ASSERT_TRUE(Unmount(point));
        const std::string spacer = strHome + "/spacer" + std::to_string(i);
        ASSERT_EQ(mkdir(spacer.c_str(), 0755), 0);
        ASSERT_EQ(mount("none", spacer.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
        vecMounted.push_back(spacer);
    }
    Fill(point, param.bFiles);
    ExpectResumed(known);
    EXPECT_NE(upTask->upFileDB->GetLocalIdentity(point), bound);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, UnmountWhileRunning,
    ::testing::Values(MountCase{"/", true}, MountCase{"/", false}, MountCase{"/m", true},
                      MountCase{"/m", false}, MountCase{"/", true, true},
                      MountCase{"/m", true, true}, MountCase{"/m", false, true}),
    [](const ::testing::TestParamInfo<MountCase>& info) {
        return std::string(info.param.pszMountPoint == std::string("/") ? "AtRoot" : "AtFolder") +
               (info.param.bFiles ? "WithFiles" : "WithFoldersOnly") +
               (info.param.bMarker ? "AndAMarker" : "");
    });

// A bind mount keeps the device of the folder it shows: the mount table tells the mount point,
// which is bound as a volume's is.
TEST_F(AbsentRootTest, ABindMountIsBoundThroughTheMountTable) {
    const std::string source = strHome + "/volume";
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    MakeFolder("/m");
    Write("/m/NOT-MOUNTED.txt", "no volume");
    if (mount(source.c_str(), Abs("/m").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind here: " << strerror(errno);
    }
    vecMounted.push_back(Abs("/m"));
    Fill("/m", true);
    Prepare();
    Stamp("/");
    RunTreeIndex();
    const int known = Count("L_ID IS NOT NULL");
    EXPECT_NE(upTask->upFileDB->GetLocalIdentity("/m"), "");
    EXPECT_EQ(Stop(), "");

    // Unmounting a bind mount raises no event in the folder it showed: the next start finds
    // the folder beneath.
    Unmount("/m");
    Start();
    ExpectHeld(known);
    ASSERT_EQ(mount(source.c_str(), Abs("/m").c_str(), nullptr, MS_BIND, nullptr), 0);
    ExpectResumed(known);
}

// Another folder put at the root's path (the share moved away and a new folder made in its
// place), while the task is stopped and while it runs: nothing of the index is recorded as
// deleted, each start holds, and the root put back ends the hold.
class RootReplaced : public AbsentRootTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RootReplaced, RecordsNoDeletion) {
    BuildTree();
    Prepare();
    Stamp("/");
    RunTreeIndex();
    const int known = Count("L_ID IS NOT NULL");
    const std::string moved = strLocalRoot + ".old";
    auto replace = [&] {
        ASSERT_EQ(rename(strLocalRoot.c_str(), moved.c_str()), 0);
        MakeFolder("");
        Write("/README.txt", "the share moved");
    };
    if (GetParam()) {
        replace();
        ASSERT_TRUE(WaitFor([&] { return Ended(); }));
        EXPECT_THAT(Outcome(), ::testing::StartsWith("Root is Deleted"));
        EXPECT_TRUE(upTask->IsTaskError(SyncStatus::LOST_LOCAL_FOLDER));
    } else {
        EXPECT_EQ(Stop(), "");
        replace();
    }
    for (int i = 0; i < 2; ++i) {
        Start();
        ExpectHeld(known);
    }
    EXPECT_FALSE(HasLiveRow("/README.txt"));

    std::filesystem::remove_all(strLocalRoot);
    ASSERT_EQ(rename(moved.c_str(), strLocalRoot.c_str()), 0);
    ExpectResumed(known);
}

INSTANTIATE_TEST_SUITE_P(Task, RootReplaced, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Running" : "Stopped");
                         });

// A folder that holds some of its known entries under a new identity (restored in place, or
// a device number changed at boot) is taken as the root and bound anew.
TEST_F(AbsentRootTest, ARootThatHoldsItsKnownEntriesIsBoundAnew) {
    BuildTree();
    Prepare();
    Stamp("/");
    RunTreeIndex();
    EXPECT_EQ(Stop(), "");
    const std::string bound = upTask->upFileDB->GetLocalIdentity("/");
    const std::string moved = strLocalRoot + ".old";
    ASSERT_EQ(rename(strLocalRoot.c_str(), moved.c_str()), 0);
    MakeFolder("");
    ASSERT_EQ(rename((moved + "/top.txt").c_str(), Abs("/top.txt").c_str()), 0);
    Write("/README.txt", "restored");
    RunTreeIndex();
    EXPECT_FALSE(upTask->IsTaskError(SyncStatus::LOST_LOCAL_FOLDER));
    EXPECT_TRUE(HasLiveRow("/top.txt"));
    EXPECT_TRUE(HasLiveRow("/README.txt"));
    EXPECT_NE(upTask->upFileDB->GetLocalIdentity("/"), bound);
    // What it does not hold is gone from the root, as from any folder.
    EXPECT_FALSE(HasLiveRow("/a"));
    EXPECT_EQ(Stop(), "");
}

}  // namespace
