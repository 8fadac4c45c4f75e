// The log commands while another process holds the event log locked, in-process on the fake
// clock: "list_log" tries the whole read again 100 times, "clean_log" not at all, and a log
// that stays locked is reported, never shown as empty.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "base/as_user.h"
#include "base/autofd.h"
#include "cgi/log_commands.h"
#include "cgi/replies.h"
#include "seeded_log.h"
#include "support/fake_clock.h"
#include "support/user_home.h"

namespace {

// A process that holds the database with an exclusive lock (a write in exclusive locking
// mode; in write-ahead-log mode a plain write would not keep readers out) until released.
class LockHolder {
  public:
    explicit LockHolder(const std::string& path) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe failed");
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(release[1]);
            sqlite3* db = nullptr;
            int rc = sqlite3_open(path.c_str(), &db);
            if (rc == SQLITE_OK) {
                rc = sqlite3_exec(db,
                                  "PRAGMA locking_mode=EXCLUSIVE; INSERT INTO log (STATUS, TIME, "
                                  "EVENT_TYPE, FILE_TYPE, INFO) VALUES ('held', 1, 'x', 'x', 'x');",
                                  nullptr, nullptr, nullptr);
            }
            const char answer = rc == SQLITE_OK ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            char c;
            (void)!read(release[0], &c, 1);
            sqlite3_close(db);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        readyEnd.fd = ready[0];
        releaseEnd.fd = release[1];
        char answer = 'n';
        if (read(readyEnd.fd, &answer, 1) != 1 || answer != 'y') {
            Release();
            throw std::runtime_error("the lock holder could not lock");
        }
    }
    ~LockHolder() { Release(); }

    void Release() {
        if (pid <= 0) return;
        releaseEnd.Close();
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

  private:
    pid_t pid = -1;
    AutoFD readyEnd;
    AutoFD releaseEnd;
};

class LockedLog : public UserHome {
  protected:
    void SetUp() override {
        UserHome::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        strLog = MakeConnection(strUser) + "/log.sqlite";
        SeedLog(strLog);
    }

    std::string ReplyOf(const std::function<void()>& command) {
        try {
            command();
        } catch (const std::exception&) {
            return Exception_Reply(std::current_exception());
        }
        return "no error";
    }

    std::string strLog;
};

constexpr const char* kLocked =
    "{ \"success\": false, \"detail_msg\": \"database is locked\", \"error_code\": 5401, "
    "\"error_msg\": \"Invalid argument\" }";

TEST_F(LockedLog, ListingTriesAHundredTimesThenReportsTheLock) {
    LockHolder holder(strLog);
    FakeClock clock;
    EXPECT_EQ(ReplyOf([&] { List_Log(strUser, 1, LogQuery{}); }), kLocked);
    // Each attempt ends after the event log's own three tries (two 500 ms pauses); 100 ms
    // pass between attempts.
    EXPECT_EQ(clock.TotalSlept(), std::chrono::milliseconds(100 * 1000 + 99 * 100));
    // The thread acts as itself again once the log is closed, also after a failure.
    EXPECT_EQ(Thread_Fs_Uid(), geteuid());
}

TEST_F(LockedLog, CountingABusyLogRaisesTheLock) {
    SqliteLog log(strLog);
    // In rollback-journal mode the lock keeps an open reader out at its count's step.
    log.SendQuery("PRAGMA journal_mode=DELETE;");
    EXPECT_EQ(log.CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr), 6);
    LockHolder holder(strLog);
    try {
        log.CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr);
        ADD_FAILURE() << "a locked log was counted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "database is locked");
    }
}

TEST_F(LockedLog, ListingGoesOnOnceTheLockIsGone) {
    LockHolder holder(strLog);
    FakeClock clock;
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        if (clock.SleepCount() == 7) holder.Release();
    });
    // The holder's own row is the newest; the page below it shows the seeded rows.
    LogQuery query;
    query.limit = 1;
    query.offset = 1;
    EXPECT_EQ(List_Log(strUser, 1, query).ToJsonString(false), ListReply(7, {6}));
    EXPECT_GE(clock.SleepCount(), 7);
}

TEST_F(LockedLog, CleaningIsNotRetriedAndDeletesNothing) {
    FakeClock clock;
    {
        LockHolder holder(strLog);
        EXPECT_EQ(ReplyOf([&] { Clean_Log(strUser, 1, 0); }), kLocked);
        EXPECT_EQ(clock.TotalSlept(), std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(SqliteLog(strLog).CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr), 7);
}

}  // namespace
