/*
 * These tests cover the cached account record of a connection, user_info.json in its folder:
 * writing it as the user, reading it back through the constructor, and judging its freshness by
 * the file's modification time. Broken content, planted links, an unknown user and a lock held
 * elsewhere are set up on the real file system. Time comes from a fake clock where age or waiting
 * matters.
 */
#include "config/connection_user_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/autofd.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/user_home.h"

namespace {

// Prepares the folder of connection 1 without a cache file, so each test starts from a missing
// cache.
class UserInfoCache : public UserHome {
  protected:
    void SetUp() override {
        UserHome::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        MakeOwnedDir(strHome + "/.tarnwell");
        MakeOwnedDir(ConnectionsDir());
        MakeOwnedDir(ConnectionsDir() + "/1");
        strCache = ConnectionsDir() + "/1/user_info.json";
    }

    static ConnectionUserInfo Sample() {
        ConnectionUserInfo info;
        info.strUserName = "alice@example.com";
        info.i64Total = 100;
        info.i64Used = 40;
        info.i64Free = 60;
        return info;
    }

    // Sets access and modification time alike, giving the file an exact age against the fake
    // clock.
    void SetMtime(time_t when) {
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, strCache.c_str(), times, 0), 0);
    }

    // Uses lstat, so even a link that leads nowhere counts as present.
    bool Exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    std::string strCache;
};

TEST_F(UserInfoCache, SavedRecordReadsBackAndBelongsToTheUser) {
    EXPECT_EQ(ConnectionUserInfo::GetPath(strUser, 1), strCache);
    Sample().SaveToCache(strUser, 1);
    // Pins the key names and their order: total is written as quota, used as normal and free as
    // available.
    EXPECT_EQ(ReadTextFile(strCache),
              R"({"quota":100,"normal":40,"available":60,"user_name":"alice@example.com"})");
    struct stat st;
    ASSERT_EQ(stat(strCache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);

    ConnectionUserInfo read(strUser, 1);
    EXPECT_EQ(read.strUserName, "alice@example.com");
    EXPECT_EQ(read.i64Total, 100);
    EXPECT_EQ(read.i64Used, 40);
    EXPECT_EQ(read.i64Free, 60);

    ConnectionUserInfo big;
    // 5 << 40 is 5497558138880, too large for 32 bits, so narrowing on either the write or the
    // read would show.
    big.i64Total = int64_t{5} << 40;
    big.SaveToCache(strUser, 1);
    EXPECT_EQ(ConnectionUserInfo(strUser, 1).i64Total, int64_t{5} << 40);
}

TEST_F(UserInfoCache, FreshForSixHundredSecondsAndFromTheFuture) {
    FakeClock clock(1800000000);
    EXPECT_FALSE(ConnectionUserInfo::bCheckCache(strUser, 1));  // missing
    Sample().SaveToCache(strUser, 1);
    const struct {
        // Age in seconds before the clock's fixed now. At 600 the cache is still fresh and at 601
        // it is stale, while a negative age, a file from the future, counts as fresh.
        time_t age;
        bool bFresh;
    } cases[] = {{0, true}, {600, true}, {601, false}, {-3600, true}};
    for (const auto& c : cases) {
        SetMtime(1800000000 - c.age);
        EXPECT_EQ(ConnectionUserInfo::bCheckCache(strUser, 1), c.bFresh) << "age " << c.age;
    }
    // An unknown user gives a plain false here, where SaveToCache raises.
    EXPECT_FALSE(ConnectionUserInfo::bCheckCache("no-such-user-tarnwell", 1));
}

TEST_F(UserInfoCache, MissingCacheRaisesCodeTwo) {
    LogCapture capture;
    try {
        ConnectionUserInfo info(strUser, 1);
        FAIL() << "read a missing cache";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_NE(capture.Text().find("Get ConnectionUserInfo failed"), std::string::npos);
}

TEST_F(UserInfoCache, BrokenCacheIsDeletedByTheReader) {
    const struct {
        const char* text;
        // With 0, any exception derived from std::exception will do, as the failure may come from
        // the JSON parser and not as a system_error.
        int iCode;  // 0: any error
        const char* key;
    } cases[] = {
        {R"({"quota":1,"normal":1,"user_name":"a"})", 59, "available"},
        {R"({"quota":1,"normal":1,"available":1,"user_name":5})", 0, nullptr},
        {"{not json", 0, nullptr},
    };
    LogCapture quiet;
    for (const auto& c : cases) {
        WriteTextFile(strCache, c.text);
        try {
            ConnectionUserInfo info(strUser, 1);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::system_error& error) {
            if (c.iCode) {
                EXPECT_EQ(error.code().value(), c.iCode) << c.text;
            }
            if (c.key) {
                EXPECT_NE(std::string(error.what()).find(c.key), std::string::npos);
            }
        } catch (const std::exception& error) {
            EXPECT_EQ(c.iCode, 0) << c.text << ": " << error.what();
        }
        // The failed read itself has to remove the file, so that the next check reports no cache
        // instead of a fresh but unreadable one.
        EXPECT_FALSE(Exists(strCache)) << c.text;
        EXPECT_FALSE(ConnectionUserInfo::bCheckCache(strUser, 1));
    }
}

TEST_F(UserInfoCache, LinksPlantedAtTheTemporaryOrFinalNameAreNotFollowed) {
    std::string victim = dir / "victim";
    WriteTextFile(victim, "precious");
    // The link sits at the temporary name expected of this process: the cache path, its pid and
    // ".tmp". If the writer's naming changes, this must change too, or the link is no longer in
    // the way.
    ASSERT_EQ(symlink(victim.c_str(), (strCache + "_" + std::to_string(getpid()) + ".tmp").c_str()),
              0);
    Sample().SaveToCache(strUser, 1);
    // The first save left a regular file here; it has to go before a link can take the final name.
    ASSERT_EQ(unlink(strCache.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), strCache.c_str()), 0);
    Sample().SaveToCache(strUser, 1);

    EXPECT_EQ(ReadTextFile(victim), "precious");
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    // Content alone is not enough: a change of owner that followed the link would have handed the
    // victim to the user.
    EXPECT_EQ(st.st_uid, geteuid());
    // lstat looks at the name itself, so this shows that the link was replaced by a regular file
    // and not written through.
    ASSERT_EQ(lstat(strCache.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ConnectionUserInfo(strUser, 1).i64Used, 40);
}

// A user without ids has no identity to write as: nothing is written in the home folder.
TEST_F(UserInfoCache, UnknownUserRaisesBeforeTheWrite) {
    EXPECT_THROW(Sample().SaveToCache(kGhost, 1), std::system_error);
    struct stat st;
    EXPECT_NE(lstat(strCache.c_str(), &st), 0);
}

// Another process holding the lock: the write gives up without touching the cache, and
// the read gives up without deleting it.
TEST_F(UserInfoCache, HeldLockLeavesTheCacheAlone) {
    // This save also leaves the lock file behind, which the open below needs because it does not
    // create one.
    Sample().SaveToCache(strUser, 1);
    const std::string before = ReadTextFile(strCache);
    AutoFD other(open((strCache + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(other.fd, 0);
    // flock locks belong to the open file and not to the process, so this second descriptor blocks
    // the code under test just as another process would.
    ASSERT_EQ(flock(other.fd, LOCK_EX), 0);

    // Waiting for the lock runs on this clock, so the test does not sit through it; the sleep
    // count at the end shows that the code did wait before giving up.
    FakeClock clock;
    LogCapture quiet;
    ConnectionUserInfo changed = Sample();
    changed.i64Used = 99;
    try {
        changed.SaveToCache(strUser, 1);
        FAIL() << "wrote without the lock";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EAGAIN);
    }
    EXPECT_THROW(ConnectionUserInfo(strUser, 1), std::system_error);
    // Neither the refused write nor the refused read may alter the file; a lock that cannot be had
    // is no sign of broken content, so the reader must not delete it.
    EXPECT_EQ(ReadTextFile(strCache), before);
    EXPECT_GT(clock.SleepCount(), 0);

    // Readers share the lock with each other.
    ASSERT_EQ(flock(other.fd, LOCK_SH), 0);
    // The exclusive lock has become a shared one, so the read succeeds and gives 40, not the 99
    // that was never written.
    EXPECT_EQ(ConnectionUserInfo(strUser, 1).i64Used, 40);
}

}  // namespace
