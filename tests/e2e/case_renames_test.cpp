// Case-insensitive services: a rename that changes letter case only is a rename on either
// side, and two local names of one folder that differ only in case are two files, the second
// under a conflict name on both sides.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/names.h"
#include "base/paths.h"
#include "dropbox_sync_service.h"
#include "e2e_fixture.h"
#include "onedrive_sync_service.h"

namespace {

using std::chrono::seconds;

struct Service {
    const char* name;
    std::function<std::unique_ptr<SyncService>()> start;
};

void PrintTo(const Service& service, std::ostream* out) {
    *out << service.name;
}

std::unique_ptr<SyncService> StartOneDriveBusiness() {
    std::unique_ptr<SyncService> service = StartOneDriveSyncService();
    service->Fake().Control("onedrive/drive", R"({"driveType": "business"})");
    return service;
}

class CaseRenames : public testing::TestWithParam<Service> {};

// One local file of a pair whose names differ only in case.
struct Twin {
    std::string name;
    std::string content;
};

// Waits until both sides are alike, hold `others` and two files more, and the daemon is idle;
// then one of the twins must be there under its own name and the other under a conflict name
// of its own name beside it, both versions kept. The two are added to `others`.
testing::AssertionResult HoldsTwins(SyncWorld& world, const Twin& a, const Twin& b,
                                    ExpectedTree& others) {
    TreeContent local;
    TreeContent remote;
    const bool settled = SyncWorld::WaitFor(
        [&] {
            local = world.LocalTree();
            remote = world.RemoteTree();
            return local == remote && local.size() == others.Content().size() + 2 && world.Idle();
        },
        seconds(90), std::chrono::milliseconds(250));
    if (!settled) {
        return testing::AssertionFailure() << "local:\n"
                                           << Describe(local) << "remote:\n"
                                           << Describe(remote);
    }
    auto nameOf = [&](const std::string& content) {
        for (const auto& [path, md5] : local) {
            if (md5 == Md5Hex(content) && others.Content().count(path) == 0) return path;
        }
        return std::string();
    };
    const std::string pathA = nameOf(a.content);
    const std::string pathB = nameOf(b.content);
    const bool bKeptApart = (pathA == a.name && IsConflictNameOf(pathB, b.name)) ||
                            (pathB == b.name && IsConflictNameOf(pathA, a.name));
    if (!bKeptApart) {
        return testing::AssertionFailure() << "not kept apart:\n" << Describe(local);
    }
    others.File(pathA, a.content).File(pathB, b.content);
    return testing::AssertionSuccess();
}

TEST_P(CaseRenames, CarriedBothWays) {
    SyncWorld::Options options;
    options.startService = GetParam().start;
    options.bLongTokens = true;
    SyncWorld world(options);
    world.WriteLocal("case.txt", "case");
    world.MakeLocalFolder("dir");
    world.WriteLocal("dir/in.txt", "in");
    world.StartDaemon(ScaledDaemon());
    auto tree = [](const char* file, const char* folder) {
        ExpectedTree expected;
        expected.File(file, "case").Folder(folder).File(std::string(folder) + "/in.txt", "in");
        return expected;
    };
    ASSERT_TRUE(Converges(world, tree("case.txt", "dir"), seconds(90)));

    struct Step {
        const char* what;
        bool bLocal;
        const char* from;
        const char* to;
        ExpectedTree after;
    };
    const Step steps[] = {
        {"a local file", true, "case.txt", "Case.txt", tree("Case.txt", "dir")},
        {"a local folder", true, "dir", "Dir", tree("Case.txt", "Dir")},
        {"a cloud file", false, "Case.txt", "CASE.txt", tree("CASE.txt", "Dir")},
        {"a cloud folder", false, "Dir", "dIR", tree("CASE.txt", "dIR")},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.bLocal) {
            world.RenameLocal(step.from, step.to);
        } else {
            world.RenameRemote(step.from, step.to);
        }
        ASSERT_TRUE(Converges(world, step.after, seconds(90)));
    }
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

// At the first listing, and made while the daemon runs.
TEST_P(CaseRenames, TwinsKeptApart) {
    SyncWorld::Options options;
    options.startService = GetParam().start;
    options.bLongTokens = true;
    SyncWorld world(options);
    const Twin twin{"twin.txt", "first twin"};
    const Twin twinUpper{"TWIN.txt", "second twin"};
    world.WriteLocal(twin.name, twin.content);
    world.WriteLocal(twinUpper.name, twinUpper.content);
    world.StartDaemon(ScaledDaemon());
    ExpectedTree expected;
    ASSERT_TRUE(HoldsTwins(world, twin, twinUpper, expected)) << "at the first listing";

    world.WriteLocal("report.txt", "first report");
    ASSERT_TRUE(
        Converges(world, ExpectedTree(expected).File("report.txt", "first report"), seconds(90)));
    world.WriteLocal("Report.txt", "second report");
    EXPECT_TRUE(HoldsTwins(world, {"report.txt", "first report"}, {"Report.txt", "second report"},
                           expected))
        << "made while the daemon runs";
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

INSTANTIATE_TEST_SUITE_P(Services, CaseRenames,
                         testing::Values(Service{"OneDrive", StartOneDriveSyncService},
                                         Service{"OneDriveBusiness", StartOneDriveBusiness},
                                         Service{"Dropbox", StartDropboxSyncService}),
                         [](const testing::TestParamInfo<Service>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
