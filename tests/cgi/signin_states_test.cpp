// The sign-in states and the web login record, in-process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/autofd.h"
#include "cgi/signin_states.h"
#include "platform/login_log.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

class SigninStates : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(RunDir().c_str(), 0755), 0);
        app.WritePlatformJson(R"({"run_dir": ")" + RunDir() + "\"}");
    }
    std::string RunDir() const { return dir / "run"; }
    std::string Store() const { return RunDir() + "/tarnwell_signin"; }
    size_t StoredCount() const {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Store())) {
            (void)entry;
            ++count;
        }
        return count;
    }

    TempDir dir;
    TestAppDir app;
    FakeClock clock{1800000000};
};

TEST_F(SigninStates, OneStatePerUserSessionAndService) {
    const std::string id = Issue_Signin_State("alice", "h1", "googledrive");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(Issue_Signin_State("alice", "h1", "googledrive"), id);
    EXPECT_NE(Issue_Signin_State("bob", "h1", "googledrive"), id);
    EXPECT_NE(Issue_Signin_State("alice", "h2", "googledrive"), id);
    EXPECT_NE(Issue_Signin_State("alice", "h1", "onedrive"), id);
    EXPECT_EQ(StoredCount(), 4u);

    SigninState state;
    ASSERT_TRUE(Claim_Signin_State(id, "googledrive", state));
    EXPECT_EQ(state.strUser, "alice");
    EXPECT_EQ(state.strSessionHash, "h1");
    EXPECT_EQ(state.strServiceType, "googledrive");
    EXPECT_FALSE(Claim_Signin_State(id, "googledrive", state)) << "single use";
    EXPECT_NE(Issue_Signin_State("alice", "h1", "googledrive"), id)
        << "a spent one is not reissued";

    for (const char* bad : {"", "../run/login.log", "0123456789ABCDEF0123456789ABCDEF",
                            "0123456789abcdef0123456789abcde", "."}) {
        EXPECT_FALSE(Claim_Signin_State(bad, "googledrive", state)) << bad;
    }
}

TEST_F(SigninStates, StatesExpireAfterTenMinutes) {
    const std::string early = Issue_Signin_State("alice", "h1", "googledrive");
    clock.Advance(std::chrono::seconds(599));
    const std::string late = Issue_Signin_State("alice", "h2", "googledrive");
    EXPECT_EQ(Issue_Signin_State("alice", "h1", "googledrive"), early);
    clock.Advance(std::chrono::seconds(1));

    SigninState state;
    EXPECT_FALSE(Claim_Signin_State(early, "googledrive", state)) << "expired";
    // A new one is made, and the expired ones go as it is written.
    const std::string again = Issue_Signin_State("alice", "h1", "googledrive");
    EXPECT_NE(again, early);
    EXPECT_EQ(StoredCount(), 2u);
    EXPECT_TRUE(Claim_Signin_State(late, "googledrive", state));
}

// Each request with a new session id adds a state: a user keeps only the newest ones, and
// the clock does not move between them, so the order of issue decides.
TEST_F(SigninStates, AUserKeepsOnlyTheNewestStatesAndOthersKeepTheirs) {
    std::vector<std::string> bobs;
    for (int i = 0; i < 3; ++i)
        bobs.push_back(Issue_Signin_State("bob", "b" + std::to_string(i), "googledrive"));
    std::vector<std::string> alices;
    for (int i = 0; i < 40; ++i) {
        alices.push_back(Issue_Signin_State("alice", "h" + std::to_string(i), "googledrive"));
    }
    EXPECT_EQ(StoredCount(), kSigninStatesPerUser + bobs.size());
    // The one still held is given again, and adds nothing.
    EXPECT_EQ(Issue_Signin_State("alice", "h39", "googledrive"), alices.back());
    EXPECT_EQ(StoredCount(), kSigninStatesPerUser + bobs.size());

    SigninState state;
    EXPECT_TRUE(Claim_Signin_State(alices.back(), "googledrive", state));
    EXPECT_EQ(state.strSessionHash, "h39");
    const size_t dropped = alices.size() - kSigninStatesPerUser;
    EXPECT_FALSE(Claim_Signin_State(alices[dropped - 1], "googledrive", state)) << "oldest kept";
    EXPECT_TRUE(Claim_Signin_State(alices[dropped], "googledrive", state));
    for (const std::string& id : bobs) EXPECT_TRUE(Claim_Signin_State(id, "googledrive", state));
}

TEST_F(SigninStates, AClaimForAnotherServiceLeavesTheState) {
    const std::string id = Issue_Signin_State("alice", "h1", "googledrive");
    SigninState state;
    EXPECT_FALSE(Claim_Signin_State(id, "onedrive", state));
    EXPECT_TRUE(Claim_Signin_State(id, "googledrive", state));
    EXPECT_EQ(state.strUser, "alice");
}

TEST_F(SigninStates, AStoreOthersCouldReachIsRefused) {
    ASSERT_EQ(mkdir(Store().c_str(), 0755), 0);
    EXPECT_THROW(Issue_Signin_State("alice", "h", "googledrive"), std::system_error);
    ASSERT_EQ(rmdir(Store().c_str()), 0);
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), Store().c_str()), 0);
    EXPECT_THROW(Issue_Signin_State("alice", "h", "googledrive"), std::system_error);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST_F(SigninStates, AStoreHeldTooLongFailsInsteadOfWaitingForGood) {
    const std::string id = Issue_Signin_State("alice", "h1", "googledrive");
    AutoFD held(open(Store().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(flock(held.fd, LOCK_EX), 0);
    try {
        Issue_Signin_State("alice", "h2", "googledrive");
        ADD_FAILURE() << "issued while the store was held";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EWOULDBLOCK);
    }
    EXPECT_EQ(clock.TotalSlept(), std::chrono::seconds(30));
    ASSERT_EQ(flock(held.fd, LOCK_UN), 0);
    EXPECT_EQ(Issue_Signin_State("alice", "h1", "googledrive"), id);
}

TEST(LoginLog, FindsTheSessionsUserAndCutsLongLines) {
    TempDir dir;
    const std::string path = dir / "login.log";
    const std::string longUser(300, 'u');
    // The tail of an over-long line looks like a record of its own.
    const std::string padded = "pad " + std::string(252, 'x') + "tail carol";
    WriteTextFile(path, "s1 alice\n  s2\tbob\ns3 " + longUser + "\n" + padded + "\ns4");

    O_LOGIN_LOG log;
    ASSERT_EQ(log.Attach(path.c_str(), 0, 256), 0);
    EXPECT_EQ(log.Check_Record("s2"), 0);
    EXPECT_STREQ(log.Get_User(), "bob");
    EXPECT_EQ(log.Check_Record("s1"), 0);
    EXPECT_STREQ(log.Get_User(), "alice");
    EXPECT_EQ(log.Check_Record("s3"), 0);
    // The line is cut at 256 bytes, so the name keeps what fits after "s3 ".
    EXPECT_EQ(std::string(log.Get_User()), longUser.substr(0, 253));
    EXPECT_EQ(log.Check_Record("s4"), 0) << "a last line without a line feed";
    EXPECT_STREQ(log.Get_User(), "");
    for (const char* missing : {"tail", "s", "alice", ""}) {
        EXPECT_NE(log.Check_Record(missing), 0) << missing;
        EXPECT_STREQ(log.Get_User(), "");
    }

    O_LOGIN_LOG wide;
    ASSERT_EQ(wide.Attach(path.c_str(), 0, 4095), 0);
    EXPECT_EQ(wide.Check_Record("s3"), 0);
    EXPECT_EQ(std::string(wide.Get_User()), longUser.substr(0, 255)) << "the name is cut too";

    O_LOGIN_LOG absent;
    EXPECT_LT(absent.Attach((dir / "none").c_str(), 0, 256), 0);
    EXPECT_NE(absent.Check_Record("s1"), 0);
}

}  // namespace
