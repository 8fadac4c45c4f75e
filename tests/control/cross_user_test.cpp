// What the control tool's status commands, run by root for a user, do when that user has
// planted a link in his settings that leads into another user's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cross_user_fixture.h"
#include "support/program_processes.h"

namespace {

// Joins the two-user fixture with one link placement and daemon state per case.
class CrossUserTool : public CrossUserTest, public testing::WithParamInterface<Attack> {
  protected:
    // The command's run for the attacker's connection 1, once the tool and whatever it left
    // running in the background have ended.
    ProgramRun Status(const char* command) {
        ProgramRun run = RunProgram({CONTROL_TOOL_PATH, command, kAttacker, "1"});
        // Work left in the background could still touch the tree after the comparison, or be
        // blamed on the next command, so the run counts as finished only when it has ended.
        EXPECT_TRUE(WaitUntilNoneRuns(CONTROL_TOOL_PATH, AppMarker()))
            << "the tool's background work runs";
        return run;
    }
};

constexpr const char* kStatusCommands[] = {"get_connection_status", "list_task_status"};

// The first user's tree is built once and compared after each command. The other user's settings
// are rebuilt before each, because a command may have altered them or left a daemon running.
TEST_P(CrossUserTool, StatusTouchesAndPrintsNothingOfTheVictim) {
    const auto& [placement, bVictimRunning] = GetParam();
    MakeVictim(bVictimRunning);
    ASSERT_FALSE(HasFatalFailure());
    TreeSnapshot before = VictimTree();
    for (const char* command : kStatusCommands) {
        SCOPED_TRACE(command);
        MakeAttacker(placement);
        ASSERT_FALSE(HasFatalFailure());
        const ProgramRun run = Status(command);
        EXPECT_EQ(VictimTextIn(run.strOut), "") << "printed the victim's settings: " << run.strOut;
        const std::string harm = VictimHarm(before);
        EXPECT_EQ(harm, "") << run.strErr;
        // Without harm the snapshot still holds for the next command. After harm the tree is
        // rebuilt and a new snapshot taken, so that the second command is not blamed for what the
        // first one did.
        if (harm.empty()) continue;
        MakeVictim(bVictimRunning);
        ASSERT_FALSE(HasFatalFailure());
        before = VictimTree();
    }
}

INSTANTIATE_TEST_SUITE_P(LinkToTheVictim, CrossUserTool, testing::ValuesIn(Attacks()));

// The same commands print the attacker's own connection when he planted nothing.
TEST_F(CrossUserTest, StatusWithoutALinkPrintsTheUsersOwnConnection) {
    // This is the counterpart to the suite above: it shows that the tool does print names and
    // folders, so finding none of the first user's texts there means something.
    MakeAttacker(kNoLink);
    ASSERT_FALSE(HasFatalFailure());
    const ProgramRun status =
        RunProgram({CONTROL_TOOL_PATH, "get_connection_status", kAttacker, "1"});
    EXPECT_NE(status.strOut.find("Attacker One"), std::string::npos) << status.strErr;
    const ProgramRun tasks = RunProgram({CONTROL_TOOL_PATH, "list_task_status", kAttacker, "1"});
    EXPECT_NE(tasks.strOut.find("AttackerSync"), std::string::npos) << tasks.strErr;
    EXPECT_TRUE(WaitUntilNoneRuns(CONTROL_TOOL_PATH, AppMarker()));
}

// The snapshot behind these tests notices every kind of change to a file.
TEST(TreeSnapshotTest, SeesWhatWasAddedRemovedRewrittenReModedOrGivenAway) {
    // A plain TEST without the fixture, so that all but the last check also run for an ordinary
    // user.
    TempDir dir;
    const std::string file = dir / "file";
    const std::string link = dir / "link";
    const struct {
        const char* what;
        void (*change)(const std::string& file, const std::string& link);
        const char* expected;
    } cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}, ""},
        {"bytes", [](const std::string& f, const std::string&) { WriteTextFile(f, "other"); },
         "changed file: content\n"},
        {"mode", [](const std::string& f, const std::string&) { chmod(f.c_str(), 0600); },
         "changed file: mode 644 -> 600\n"},
        {"removed", [](const std::string& f, const std::string&) { unlink(f.c_str()); },
         "removed file\n"},
        {"added", [](const std::string& f, const std::string&) { WriteTextFile(f + ".lock", ""); },
         "added file.lock owned by "},
        {"link target",
         [](const std::string&, const std::string& l) {
             unlink(l.c_str());
             EXPECT_EQ(symlink("/elsewhere", l.c_str()), 0);
         },
         "changed link: content\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same two entries, whatever the one before it did: the file is
        // written again after "removed", the extra file.lock is deleted and the link points at
        // /target. "bytes" and "other" are equally long, so the content case cannot be noticed by
        // size alone.
        WriteTextFile(file, "bytes");
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        unlink((file + ".lock").c_str());
        unlink(link.c_str());
        ASSERT_EQ(symlink("/target", link.c_str()), 0);
        const TreeSnapshot before = SnapshotTree(dir.Path());
        c.change(file, link);
        std::string expected = c.expected;
        // The owner depends on who runs the test, so it is appended here; for root the line ends
        // in "owned by 0:0".
        if (expected.rfind("added", 0) == 0) {
            expected += std::to_string(geteuid()) + ":" + std::to_string(getegid()) + "\n";
        }
        EXPECT_EQ(TreeChanges(before, SnapshotTree(dir.Path())), expected);
    }
    // Giving a file to another owner needs root.
    if (geteuid() != 0) return;
    const TreeSnapshot before = SnapshotTree(dir.Path());
    // lchown changes the link and not its target, and the expected text has an owner line but no
    // content line.
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    EXPECT_EQ(TreeChanges(before, SnapshotTree(dir.Path())),
              "changed link: owner 0:0 -> 65534:65534\n");
}

}  // namespace
