#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "fake_clock.h"
#include "log_capture.h"
#include "net/bandwidth_limiter.h"
#include "net/file_media.h"
#include "temp_dir.h"

namespace {

std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 251);
    return text;
}

// A file that comes down reads as the files that go up: 0644 less the umask.
mode_t UploadMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0644 & ~mask;
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Names that the copy fallback leaves in `folder` besides `keep`.
int Leftovers(const std::string& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".@", 0) == 0) ++count;
    }
    return count;
}

// Writes `content` through the download callback, as the transfer library would.
void Feed(File_Media& media, const std::string& content) {
    ASSERT_EQ(File_Media::Download_Callback(content.data(), 1, content.size(), &media),
              content.size());
}

// A process-wide file size limit for a scope: writes past it fail with EFBIG, as a full
// disk fails them with ENOSPC.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        previousHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previousHandler);
    }

  private:
    rlimit saved{};
    sighandler_t previousHandler;
};

TEST(FileMedia, OutOfRangeSourceTimesAreReplacedAndLogged) {
    // tmpfs keeps times that ext4 cannot hold.
    char pattern[] = "/dev/shm/tarnwell-times-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) GTEST_SKIP() << "no /dev/shm";
    close(fd);
    const std::string path = pattern;
    struct Remove {
        std::string path;
        ~Remove() { unlink(path.c_str()); }
    } remove{path};
    WriteTextFile(path, "abc");
    timespec times[2] = {{253402300800 + 100, 0}, {-5, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || StatOf(path).st_mtime != -5 ||
        StatOf(path).st_atime <= 253402300799) {
        GTEST_SKIP() << "the file system cannot hold these times";
    }
    FakeClock clock(1750000000);
    LogCapture log;
    File_Media media(path, File_Media::Read);
    EXPECT_EQ(media.GetModifiedTime(), 1750000000);
    EXPECT_EQ(media.GetCreatedTime(), 1750000000);
    EXPECT_EQ(media.Get_Size(), 3);
    EXPECT_NE(log.Text().find("s_stat.st_mtime out of range -5"), std::string::npos);
    EXPECT_NE(log.Text().find("s_stat.st_atime out of range"), std::string::npos);
}

TEST(FileMedia, WindowLimitsTheUploadAndRewindsToTheMark) {
    TempDir dir;
    const std::string content = Pattern(3000);
    WriteTextFile(dir / "source", content);
    File_Media media(dir / "source", File_Media::Read);
    media.Set_Pos(1000);
    media.Set_Leng(4096);
    EXPECT_EQ(media.Get_Leng(), 2000);

    auto readWindow = [&] {
        std::string sent;
        char buffer[700];
        for (size_t n; (n = File_Media::Upload_Callback(buffer, 1, sizeof buffer, &media)) > 0;) {
            sent.append(buffer, n);
        }
        return sent;
    };
    EXPECT_EQ(readWindow(), content.substr(1000));
    EXPECT_EQ(media.Get_Leng(), 0);
    media.Set_Leng(500);  // the chunk is sent again from the mark
    EXPECT_EQ(readWindow(), content.substr(1000, 500));
    media.Update_Pos();
    EXPECT_EQ(media.Get_Pos(), 1500);
}

TEST(FileMedia, GetStringReturnsSmallBodiesOnlyAndKeepsThePosition) {
    TempDir dir;
    for (size_t size : {4095u, 4096u}) {
        SCOPED_TRACE(size);
        File_Media media(dir / "body", File_Media::Write);
        const std::string body = Pattern(size);
        Feed(media, body);
        LogCapture log;
        EXPECT_EQ(media.GetString(), size == 4095 ? body : "");
        EXPECT_EQ(log.Text().find("Too large.") != std::string::npos, size == 4096);
        Feed(media, "tail");  // the transfer continues after the body
        media.CloseFile();
        EXPECT_EQ(ReadTextFile(dir / "body"), body + "tail");
    }
}

TEST(FileMedia, ClosingAppliesTimesAndAnUnmovedTargetIsRemoved) {
    TempDir dir;
    const std::string path = dir / "download.tmp";
    {
        File_Media media(path, File_Media::Write);
        EXPECT_EQ(StatOf(path).st_mode & 0777, UploadMode());
        media.SetModifiedTime(1600000000);
        media.SetCreatedTime(1500000000);
        Feed(media, "data");
        media.CloseFile();
        EXPECT_EQ(StatOf(path).st_mtime, 1600000000);
        EXPECT_EQ(StatOf(path).st_atime, 1500000000);
        EXPECT_TRUE(Exists(path));
    }
    EXPECT_FALSE(Exists(path));
}

TEST(FileMedia, ABufferedWriteThatFailsAtCloseIsAnError) {
    TempDir dir;
    File_Media media(dir / "download.tmp", File_Media::Write);
    FileSizeLimit limit(1000);
    Feed(media, Pattern(3000));  // still in the stream's buffer
    try {
        media.CloseFile();
        FAIL() << "a lost tail passed as complete";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EFBIG);
    }
}

TEST(FileMedia, MoveToRenamesOnOneFileSystem) {
    TempDir dir;
    const std::string temp = dir / "download.tmp";
    const std::string destination = dir / "file.txt";
    WriteTextFile(destination, "old");
    LogCapture log;
    {
        File_Media media(temp, File_Media::Write);
        media.SetModifiedTime(1600000000);
        media.SetCreatedTime(1600000000);
        Feed(media, "new content");
        media.MoveTo(destination);
        WriteTextFile(temp, "someone else's");  // the old name is no longer ours
    }
    EXPECT_EQ(ReadTextFile(destination), "new content");
    EXPECT_EQ(StatOf(destination).st_mtime, 1600000000);
    EXPECT_EQ(log.Text().find("Reset Time"), std::string::npos);  // times were right already
    EXPECT_EQ(ReadTextFile(temp), "someone else's");
}

TEST(FileMedia, MoveToNoReplaceKeepsAnExistingDestination) {
    TempDir dir;
    const std::string temp = dir / "download.tmp";
    File_Media media(temp, File_Media::Write);
    Feed(media, "new");
    WriteTextFile(dir / "taken", "old");
    try {
        media.MoveToNoReplace(dir / "taken");
        FAIL() << "replaced an existing file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EEXIST);
    }
    EXPECT_EQ(ReadTextFile(dir / "taken"), "old");
    media.MoveToNoReplace(dir / "free");
    EXPECT_EQ(ReadTextFile(dir / "free"), "new");
    EXPECT_FALSE(Exists(temp));
}

class FileMediaAcrossFileSystems : public ::testing::Test {
  protected:
    void SetUp() override {
        struct stat shm {
        }, tmp{};
        if (stat("/dev/shm", &shm) != 0 || stat(destinationDir.Path().c_str(), &tmp) != 0 ||
            shm.st_dev == tmp.st_dev) {
            GTEST_SKIP() << "no second file system for the temporary";
        }
        char pattern[] = "/dev/shm/tarnwell-media-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        strShmDir = pattern;
        strTemp = strShmDir + "/download.tmp";
    }
    void TearDown() override {
        if (!strShmDir.empty()) std::filesystem::remove_all(strShmDir);
    }

    TempDir destinationDir;
    std::string strShmDir;
    std::string strTemp;
};

TEST_F(FileMediaAcrossFileSystems, CopiesWithTimesAndRemovesTheTemporary) {
    const std::string destination = destinationDir / "file.bin";
    WriteTextFile(destination, "old");
    const std::string content = Pattern(10000);
    {
        File_Media media(strTemp, File_Media::Write);
        media.SetModifiedTime(1600000000);
        media.SetCreatedTime(1500000000);
        Feed(media, content);
        media.MoveTo(destination);
        EXPECT_EQ(StatOf(destination).st_mtime, 1600000000);
        EXPECT_EQ(StatOf(destination).st_atime, 1500000000);
        EXPECT_EQ(StatOf(destination).st_mode & 0777, UploadMode());
        EXPECT_EQ(ReadTextFile(destination), content);
    }
    EXPECT_FALSE(Exists(strTemp));
    EXPECT_EQ(Leftovers(destinationDir.Path()), 0);
}

TEST_F(FileMediaAcrossFileSystems, AFailedCopyKeepsTheExistingDestination) {
    const std::string destination = destinationDir / "file.bin";
    WriteTextFile(destination, "precious");
    {
        File_Media media(strTemp, File_Media::Write);
        Feed(media, Pattern(100000));
        media.CloseFile();
        FileSizeLimit limit(50000);
        EXPECT_THROW(media.MoveTo(destination), std::system_error);
    }
    EXPECT_EQ(ReadTextFile(destination), "precious");
    EXPECT_EQ(Leftovers(destinationDir.Path()), 0);
    EXPECT_FALSE(Exists(strTemp));
}

TEST_F(FileMediaAcrossFileSystems, NoReplaceRefusesAnExistingDestination) {
    WriteTextFile(destinationDir / "taken", "old");
    File_Media media(strTemp, File_Media::Write);
    Feed(media, "new");
    try {
        media.MoveToNoReplace(destinationDir / "taken");
        FAIL() << "replaced an existing file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EEXIST);
    }
    EXPECT_EQ(ReadTextFile(destinationDir / "taken"), "old");
    EXPECT_EQ(Leftovers(destinationDir.Path()), 0);
    media.MoveToNoReplace(destinationDir / "free");
    EXPECT_EQ(ReadTextFile(destinationDir / "free"), "new");
}

// Any name that the file system takes must be reachable by the copy, the longest included.
TEST_F(FileMediaAcrossFileSystems, CopiesToTheLongestName) {
    const std::string destination = destinationDir / std::string(NAME_MAX, 'n');
    {
        File_Media media(strTemp, File_Media::Write);
        Feed(media, "content");
        media.MoveTo(destination);
    }
    EXPECT_EQ(ReadTextFile(destination), "content");
    EXPECT_EQ(Leftovers(destinationDir.Path()), 0);
}

// The temporary beside the destination is written through the descriptor of its exclusive
// create: opened by name a second time, it could be a hard link that another user swapped
// in meanwhile, truncated and overwritten.
TEST_F(FileMediaAcrossFileSystems, TheCopyOpensItsTemporaryOnlyOnce) {
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Closes are watched too: the queue merges an event into an identical one just before.
    ASSERT_GE(inotify_add_watch(watch, destinationDir.Path().c_str(), IN_OPEN | IN_CLOSE), 0);
    {
        File_Media media(strTemp, File_Media::Write);
        Feed(media, "download");
        media.MoveTo(destinationDir / "file.bin");
    }
    std::map<std::string, int> opens;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t count = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < count;) {
        auto* event = reinterpret_cast<struct inotify_event*>(buffer + at);
        if (event->len > 0 && (event->mask & IN_OPEN)) opens[event->name] += 1;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
    close(watch);
    int temporaries = 0;
    for (const auto& [name, times] : opens) {
        if (name.rfind(".@", 0) != 0) continue;
        ++temporaries;
        EXPECT_EQ(times, 1) << name;
    }
    EXPECT_EQ(temporaries, 1);
    EXPECT_EQ(ReadTextFile(destinationDir / "file.bin"), "download");
}

TEST(FileMedia, RateCoversTheLastFiveSeconds) {
    FakeClock clock;
    File_Media media;
    media.RecordTransSize(1000);
    clock.Advance(std::chrono::milliseconds(500));
    media.RecordTransSize(1000);
    EXPECT_DOUBLE_EQ(media.GetCurrentBW(), 4000.0);
    clock.Advance(std::chrono::milliseconds(5600));
    EXPECT_DOUBLE_EQ(media.GetCurrentBW(), 0.0);
}

// Samples taken before the wall clock was set back must not stay "recent" (and pile up)
// until the clock has caught up with them.
TEST(FileMedia, RateRestartsWhenTheWallClockIsSetBack) {
    FakeClock clock;
    File_Media media;
    media.RecordTransSize(1000000);
    clock.SetWall(1700000000 - 3600);
    media.RecordTransSize(10);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_DOUBLE_EQ(media.GetCurrentBW(), 10.0);
}

TEST(FileMedia, AbortEndsABandwidthWait) {
    TempDir dir;
    BandwidthLimiter limiter;
    limiter.SetBandwidth(1);  // 1 KiB/s: a megabyte would take minutes
    File_Media media(dir / "slow.tmp", File_Media::Write);
    media.SetBandwidthLimiter(&limiter);
    const std::string chunk = Pattern(1 << 20);
    std::atomic<size_t> written{0};
    std::thread transfer(
        [&] { written = File_Media::Download_Callback(chunk.data(), 1, chunk.size(), &media); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    media.SetAbort();
    transfer.join();
    EXPECT_TRUE(media.IsAbort());
    EXPECT_EQ(File_Media::Progress_Callback(&media, 0, 0, 0, 0), 1);
    EXPECT_EQ(written.load(), chunk.size());
}

}  // namespace
