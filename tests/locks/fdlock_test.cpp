/*
 * Exercises a file lock that counts its holds per path inside one process and competes through
 * flock with other processes. Static maps keyed by the path's text carry the count, mode and
 * descriptor, so the tests read them directly to see what a success or a failure leaves behind.
 * Competition from outside comes from a forked child, stepped through a pair of pipes, while
 * retries are counted on a fake clock. The child is forked before the test takes its own lock, so
 * it inherits no record of a hold on that path. The last test covers the descriptor holder alone.
 */
#include "base/fdlock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <system_error>

#include <gtest/gtest.h>

#include "base/autofd.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Turns the outcome into a number: 0 when nothing is thrown, else the system error's code. Any
// other exception passes through and fails the test, and `message` is left untouched on success.
int CodeOf(const std::function<void()>& action, std::string* message = nullptr) {
    try {
        action();
    } catch (const std::system_error& error) {
        if (message) *message = error.what();
        return error.code().value();
    }
    return 0;
}

// Whether another open file description can take `path` in `mode` right now, which is what
// another process would see.
bool OthersCanLock(const std::string& path, int mode) {
    // flock belongs to the open file description, so a fresh open conflicts even with a hold in
    // this same process. A lock won here goes when the descriptor closes on return, so one probe
    // does not disturb the next.
    AutoFD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return false;
    return flock(fd.fd, mode | LOCK_NB) == 0;
}

// A child process that holds an FDLock until told to let it go.
class ForkedHolder {
  public:
    ForkedHolder(const std::string& path, int mode) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            // If the child kept this write end, its own read below would never see end of file
            // should the parent die.
            close(toChild[1]);
            close(fromChild[0]);
            // Stays 'F' when the lock cannot be taken, which the parent's constructor turns into
            // an exception.
            char byte = 'F';
            {
                // Declared outside the try so that the hold outlives it and ends with the block,
                // after the parent's byte has arrived.
                std::optional<FDLock> lock;
                try {
                    lock.emplace(path, mode, kSharedLockFileMode);
                    byte = 'L';
                } catch (...) {
                }
                (void)!write(fromChild[1], &byte, 1);
                (void)!read(toChild[0], &byte, 1);
            }
            // Sent after the block has destroyed the lock, so a parent that reads it knows the
            // lock is free.
            byte = 'U';
            (void)!write(fromChild[1], &byte, 1);
            // Skips exit handlers and static destructors, which belong to the parent's test run.
            _exit(0);
        }
        // With the parent's copy of the child's write end closed, a child that dies early makes
        // the read below return 0 instead of blocking.
        close(toChild[0]);
        close(fromChild[1]);
        release.fd = toChild[1];
        events.fd = fromChild[0];
        char byte = 0;
        if (read(events.fd, &byte, 1) != 1 || byte != 'L') throw std::runtime_error("no hold");
    }
    ~ForkedHolder() {
        // Must precede waitpid: the child sits in its read until it is told to go on.
        Release();
        int status = 0;
        waitpid(pid, &status, 0);
    }
    // Lets go of the lock and waits until the child has released it.
    void Release() {
        // A second write would go to a pipe whose reader has exited and raise SIGPIPE, so the
        // destructor may follow an explicit call.
        if (released) return;
        released = true;
        char byte = 'R';
        (void)!write(release.fd, &byte, 1);
        (void)!read(events.fd, &byte, 1);
    }

  private:
    pid_t pid = -1;
    bool released = false;
    AutoFD release, events;
};

class FDLockTest : public ::testing::Test {
  protected:
    // Must stay before strLock, whose initializer uses it.
    TempDir dir;
    std::string strLock = dir / "x.lock";
};

TEST_F(FDLockTest, ModesAreRecordedAndInvalidOnesRefused) {
    // 2 is LOCK_EX and 6 is LOCK_EX with LOCK_NB; 0 joins them as well, so all three count as one
    // exclusive hold.
    FDLock first(strLock, 2, kSharedLockFileMode);
    FDLock zero(strLock, 0, kSharedLockFileMode);
    FDLock nonBlocking(strLock, 6, kSharedLockFileMode);
    EXPECT_EQ(FDLock::mapCount[strLock], 3);
    EXPECT_EQ(FDLock::mapMode[strLock], 2);

    std::string message;
    // 4 is LOCK_NB alone and 8 is LOCK_UN: neither asks for a shared or an exclusive lock, hence
    // EINVAL (22).
    for (int mode : {4, 8}) {
        EXPECT_EQ(
            CodeOf([&] { FDLock bad(dir / "other.lock", mode, kSharedLockFileMode); }, &message),
            22)
            << mode;
        EXPECT_NE(message.find("Invalid lock mode."), std::string::npos);
    }
    EXPECT_EQ(FDLock::mapCount.count(dir / "other.lock"), 0u);

    // Both bits: recorded as exclusive, but the system call itself refuses the value.
    LogCapture log;
    EXPECT_EQ(CodeOf([&] { FDLock both(dir / "both.lock", 3, kSharedLockFileMode); }), 22);
    EXPECT_NE(log.Text().find("lock " + dir / "both.lock"), std::string::npos);
    EXPECT_EQ(FDLock::mapCount.count(dir / "both.lock"), 0u);
}

TEST_F(FDLockTest, HoldsAreCountedOnOneDescriptor) {
    std::optional<FDLock> first(std::in_place, strLock, 1, kSharedLockFileMode);
    int fd = FDLock::mapFD[strLock];
    {
        FDLock second(strLock, 1, kSharedLockFileMode);
        EXPECT_EQ(FDLock::mapFD[strLock], fd);
        EXPECT_EQ(FDLock::mapCount[strLock], 2);
    }
    // The inner hold's end took the count from 2 to 1 and must not unlock: an exclusive request is
    // still refused.
    EXPECT_FALSE(OthersCanLock(strLock, LOCK_EX));
    EXPECT_TRUE(OthersCanLock(strLock, LOCK_SH));
    first.reset();
    EXPECT_TRUE(OthersCanLock(strLock, LOCK_EX));
    EXPECT_EQ(FDLock::mapCount.count(strLock), 0u);
    EXPECT_EQ(FDLock::mapFD.count(strLock), 0u);
    EXPECT_EQ(FDLock::mapMode.count(strLock), 0u);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);            // closed
    EXPECT_EQ(access(strLock.c_str(), F_OK), 0);  // the file stays
}

TEST_F(FDLockTest, OtherModeInSameProcessFailsAtOnce) {
    FakeClock clock;
    for (auto [held, asked] : {std::pair{1, 2}, std::pair{2, 1}}) {
        FDLock hold(strLock, held, kSharedLockFileMode);
        std::string message;
        EXPECT_EQ(CodeOf([&] { FDLock clash(strLock, asked, kSharedLockFileMode); }, &message), 11);
        EXPECT_NE(message.find(strLock), std::string::npos);
        EXPECT_EQ(FDLock::mapCount[strLock], 1);
        EXPECT_EQ(FDLock::mapMode[strLock], held);
    }
    // The clash (EAGAIN, 11) is raised without a single retry, unlike one with another process.
    EXPECT_EQ(clock.SleepCount(), 0);
}

TEST_F(FDLockTest, AnotherProcessHolderMakesUsRetryThenGiveUp) {
    ForkedHolder holder(strLock, 2);
    FakeClock clock;
    LogCapture log;
    EXPECT_EQ(CodeOf([&] { FDLock lock(strLock, 2, kSharedLockFileMode); }), 11);
    // 300 sleeps of 100 ms make the 30000 ms after which the attempt is given up.
    EXPECT_EQ(clock.SleepCount(), 300);
    EXPECT_EQ(clock.TotalSlept(), std::chrono::milliseconds(30000));
    EXPECT_NE(log.Text().find("lock " + strLock), std::string::npos);
    EXPECT_EQ(FDLock::mapCount.count(strLock), 0u);
}

TEST_F(FDLockTest, TwoProcessesSerialise) {
    ForkedHolder holder(strLock, 2);
    FakeClock clock;
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        // Release returns once the child has let go, so the attempt after the fifth sleep succeeds
        // and the count stays at 5.
        if (clock.SleepCount() == 5) holder.Release();
    });
    FDLock lock(strLock, 2, kSharedLockFileMode);
    EXPECT_EQ(clock.SleepCount(), 5);
    EXPECT_FALSE(OthersCanLock(strLock, LOCK_SH));
}

TEST_F(FDLockTest, SharedHoldersOfTwoProcessesCoexist) {
    ForkedHolder holder(strLock, 1);
    FakeClock clock;
    FDLock lock(strLock, 1, kSharedLockFileMode);
    EXPECT_EQ(clock.SleepCount(), 0);
}

TEST_F(FDLockTest, TwoSpellingsOfOnePathAreTwoHolders) {
    std::string doubled = dir.Path() + "//x.lock";
    FDLock lock(strLock, 2, kSharedLockFileMode);
    FakeClock clock;
    // The doubled slash makes a different map key for the same file, so no recorded hold is found.
    // The request opens its own descriptor, meets the first one in the kernel and retries to the
    // end as against a stranger.
    EXPECT_EQ(CodeOf([&] { FDLock other(doubled, 2, kSharedLockFileMode); }), 11);
    EXPECT_EQ(clock.SleepCount(), 300);
}

TEST_F(FDLockTest, NewLockFileIsOpenToAllWithoutTouchingUmask) {
    // Under this mask a plain create with 0777 would give 0700, so the 0777 expected below needs
    // the mode to be set on the file after it is made.
    mode_t previous = umask(077);
    {
        FDLock lock(strLock, 2, kSharedLockFileMode);
        // The process umask is never changed, not even for a moment.
        mode_t now = umask(077);
        // umask can be read just by setting it, so the same value is put back in.
        EXPECT_EQ(now, 077u);
    }
    umask(previous);
    struct stat info;
    ASSERT_EQ(stat(strLock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0777u);
}

// A user's lock is made with the mode asked for; one found wider (as older versions made
// them) is narrowed when it is opened, and one already narrower is left as it is.
TEST_F(FDLockTest, UserLockFilesAreNarrowedToTheirMode) {
    { FDLock lock(strLock, 2, kUserLockFileMode); }
    struct stat info;
    ASSERT_EQ(stat(strLock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // The result is the found mode cut down to 0600: 0777 and 0644 both become 0600, while 0400
    // gains no write bit.
    for (const mode_t found : {0777u, 0644u, 0400u}) {
        ASSERT_EQ(chmod(strLock.c_str(), found), 0);
        { FDLock lock(strLock, 1, kUserLockFileMode); }
        ASSERT_EQ(stat(strLock.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, found == 0400u ? 0400u : 0600u) << std::oct << found;
    }
}

TEST_F(FDLockTest, SymbolicLinkAtLockPathIsNotFollowed) {
    std::string target = dir / "target";
    // The link dangles on purpose: an open that followed it would create the target, which the
    // access check below would reveal.
    ASSERT_EQ(symlink(target.c_str(), strLock.c_str()), 0);
    std::string message;
    EXPECT_EQ(CodeOf([&] { FDLock lock(strLock, 2, kSharedLockFileMode); }, &message), ELOOP);
    EXPECT_NE(message.find(strLock), std::string::npos);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    EXPECT_EQ(FDLock::mapCount.count(strLock), 0u);
}

TEST_F(FDLockTest, MissingFolderFailsWithOpenError) {
    EXPECT_EQ(CodeOf([&] { FDLock lock(dir / "none/x.lock", 2, kSharedLockFileMode); }), ENOENT);
    WriteTextFile(dir / "file", "");
    EXPECT_EQ(CodeOf([&] { FDLock lock(dir / "file/x.lock", 2, kSharedLockFileMode); }), ENOTDIR);
}

TEST_F(FDLockTest, LockFileRootCreatesInUserFolderGoesToItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string folder = dir / "user";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    { FDLock lock(folder + "/x.lock", 2, kSharedLockFileMode); }
    struct stat info;
    ASSERT_EQ(stat((folder + "/x.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody->pw_uid);
    EXPECT_EQ(info.st_gid, nobody->pw_gid);

    // A root's lock left open to all there is narrowed and handed over too.
    const std::string older = folder + "/y.lock";
    // Written by root, so the file starts with an owner other than the folder's; the hand-over
    // must also reach files that already exist.
    WriteTextFile(older, "");
    ASSERT_EQ(chmod(older.c_str(), 0777), 0);
    { FDLock lock(older, 2, kUserLockFileMode); }
    ASSERT_EQ(stat(older.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, nobody->pw_uid);
}

TEST(AutoFDTest, ClosesOnceAndEmptyHolderClosesNothing) {
    { AutoFD empty; }
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    AutoFD holder(fd);
    holder.Close();
    // The reset to -1 is what turns the later Close into a no-op; open gives out the lowest free
    // number, so the next one is likely this same descriptor.
    EXPECT_EQ(holder.fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // A descriptor that reuses the number must survive the second Close.
    int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    holder.Close();
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
}

}  // namespace
