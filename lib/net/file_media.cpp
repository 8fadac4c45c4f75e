#include "net/file_media.h"

#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/throw.h"
#include "net/bandwidth_limiter.h"

namespace {

constexpr int64_t kLatestTime = 253402300799;  // 9999-12-31 23:59:59 UTC
constexpr auto kSampleSpan = std::chrono::milliseconds(5000);
constexpr auto kBandwidthPoll = std::chrono::milliseconds(200);

bool InRange(int64_t t) {
    return t >= 0 && t <= kLatestTime;
}

int SetTimes(const std::string& path, int64_t accessed, int64_t modified) {
    struct utimbuf times;
    times.actime = static_cast<time_t>(accessed);
    times.modtime = static_cast<time_t>(modified);
    return utime(path.c_str(), &times);
}

// A fresh name beside `destination` for the copy that replaces it. The ".@" prefix keeps it
// out of local listings and the watcher while it is written.
std::string CreateTempBeside(const std::string& destination) {
    static std::atomic<unsigned> counter{0};
    const std::string tail = "." + std::to_string(getpid()) + ".";
    std::string name = Basename(destination);
    // A name near the file system's limit would not fit with our additions: the temporary
    // only has to be unique and hidden, so it goes without the name then.
    if (name.size() + 2 + tail.size() + 24 > NAME_MAX) name.clear();
    const std::string prefix = Dirname(destination) + "/.@" + name + tail;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = prefix + std::to_string(counter++) + ".tmp";
        int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd >= 0) {
            close(fd);
            return candidate;
        }
        if (errno != EEXIST) THROW_SYSTEM_ERROR(errno);
    }
    THROW_SYSTEM_ERROR(EEXIST);
}

}  // namespace

int Rename_No_Replace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int code = errno;
    if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return code;
    // The file system does not know the flag: a hard link fails on an existing name too.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    if (unlink(from.c_str()) != 0) {
        LogPrintf("unlink %s failed %d %s\n", from.c_str(), errno, strerror(errno));
    }
    return 0;
}

File_Media::File_Media() = default;

File_Media::File_Media(std::string path, File_Media::Type mediaType) {
    SetPath(std::move(path), mediaType);
}

File_Media::~File_Media() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    try {
        CloseFile();
    } catch (...) {
    }
    if (bTemp) unlink(strPath.c_str());
}

void File_Media::Reopen(std::string path, File_Media::Type mediaType) {
    CloseFile();
    type = mediaType;
    strPath = std::move(path);
    i64Leng = -1;
    i64Pos = 0;
    i64Size = 0;
    dequeTransSize.clear();
    i64TransSize = 0;
}

void File_Media::SetPath(std::string path, File_Media::Type mediaType) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    Reopen(std::move(path), mediaType);
    if (type != Read) {
        OpenTarget(strPath);
    } else {
        OpenSource(strPath);
    }
}

void File_Media::SetTarget(AutoFD& fd, std::string path) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    Reopen(std::move(path), Write);
    FILE* file = fdopen(fd.fd, "w+");
    if (!file) THROW_SYSTEM_ERROR(errno);
    fd.Release();
    bTemp = true;
    pFile.reset(file);
}

void File_Media::OpenTarget(const std::string& path) {
    bTemp = true;
    // Never write through a link planted at the temporary's name.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) THROW_SYSTEM_ERROR(errno);
    FILE* file = fdopen(fd, "w+");
    if (!file) {
        int code = errno;
        close(fd);
        THROW_SYSTEM_ERROR(code);
    }
    pFile.reset(file);
}

void File_Media::OpenSource(const std::string& path) {
    bTemp = false;
    FILE* file = fopen(path.c_str(), "re");
    if (!file) THROW_SYSTEM_ERROR(errno);
    pFile.reset(file);
    if (fstat(fileno(file), &s_stat) != 0) THROW_SYSTEM_ERROR(errno);
    i64Size = i64Leng = s_stat.st_size;
    i64ModifiedTime = s_stat.st_mtime;
    if (!InRange(i64ModifiedTime)) {
        LogPrintf("s_stat.st_mtime out of range %ld\n", static_cast<long>(s_stat.st_mtime));
        i64ModifiedTime = ClockTime();
        if (!InRange(i64ModifiedTime)) i64ModifiedTime = 0;
    }
    i64CreatedTime = s_stat.st_atime;
    if (!InRange(i64CreatedTime)) {
        LogPrintf("s_stat.st_atime out of range %ld\n", static_cast<long>(s_stat.st_atime));
        i64CreatedTime = i64ModifiedTime;
    }
}

void File_Media::CloseFile() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (pFile) {
        FILE* file = pFile.release();
        // A full disk may show only when the buffers are written out: a download whose last
        // bytes were lost must not pass as complete.
        int flushed = type != Read ? fflush(file) : 0;
        int flushError = errno;
        int closed = fclose(file);
        int closeError = errno;
        if (type != Read && (flushed != 0 || closed != 0)) {
            THROW_SYSTEM_ERROR(flushed != 0 ? flushError : closeError);
        }
    } else {
        return;
    }
    if (type != Write) return;
    if (SetTimes(strPath, i64CreatedTime, i64ModifiedTime) != 0) {
        if (stat(strPath.c_str(), &s_stat) != 0) THROW_SYSTEM_ERROR(errno);
        LogPrintf("utime failed utbBuf a %ld m %ld\n", static_cast<long>(i64CreatedTime),
                  static_cast<long>(i64ModifiedTime));
        LogPrintf("a %ld m %ld c %ld\n", static_cast<long>(s_stat.st_atime),
                  static_cast<long>(s_stat.st_mtime), static_cast<long>(s_stat.st_ctime));
    }
}

uint64_t File_Media::WaitForBandwidth(size_t size, size_t count) {
    uint64_t granted = pBandwidthLimiter->GetAvailableSize(size, count);
    while (granted < count && !IsAbort()) {
        ClockSleep(kBandwidthPoll);
        granted += pBandwidthLimiter->GetAvailableSize(size, count - granted);
    }
    return granted;
}

size_t File_Media::Download_Callback(const char* data, size_t size, size_t count, void* medium) {
    auto* self = static_cast<File_Media*>(medium);
    BandwidthLimiter* limiter = self->pBandwidthLimiter;
    if (limiter) self->WaitForBandwidth(size, count);
    size_t n = self->pFile ? fwrite(data, size, count, self->pFile.get()) : 0;
    if (limiter && n < count) limiter->PushBack(count - n);
    self->RecordTransSize(n);
    return n;
}

size_t File_Media::Upload_Callback(char* buffer, size_t size, size_t count, void* medium) {
    auto* self = static_cast<File_Media*>(medium);
    if (size == 0) return 0;
    if (self->i64Leng != -1) {
        count = std::min<size_t>(count, static_cast<size_t>(self->i64Leng) / size);
    }
    BandwidthLimiter* limiter = self->pBandwidthLimiter;
    if (limiter && count > 0) self->WaitForBandwidth(size, count);
    size_t n = (self->pFile && count > 0) ? fread(buffer, size, count, self->pFile.get()) : 0;
    if (limiter && n < count) limiter->PushBack(count - n);
    self->RecordTransSize(n);
    if (self->i64Leng != -1) self->i64Leng -= static_cast<int64_t>(n * size);
    return n;
}

int File_Media::Progress_Callback(void* medium, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<File_Media*>(medium)->IsAbort() ? 1 : 0;
}

void File_Media::Update_Pos() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (pFile) i64Pos = ftello(pFile.get());
}

void File_Media::Reset_Pos() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (pFile) fseeko(pFile.get(), i64Pos, SEEK_SET);
}

void File_Media::Set_Pos(int64_t offset) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    i64Pos = offset;
    if (pFile) fseeko(pFile.get(), i64Pos, SEEK_SET);
}

void File_Media::Set_Leng(int64_t n) {
    Reset_Pos();
    i64Leng = std::min(n, i64Size - i64Pos);
}

void File_Media::RecordTransSize(size_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    i64TransSize += bytes;
    if (pFile && i64Size != 0) {
        dProgress = static_cast<double>(ftello(pFile.get())) / static_cast<double>(i64Size);
    }
    const auto now = Clock().WallNow();
    if (bytes != 0) dequeTransSize.emplace_back(now, bytes);
    // Samples later than now were taken before the wall clock was set back: they go too.
    while (!dequeTransSize.empty() && (dequeTransSize.front().first > now ||
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           now - dequeTransSize.front().first) > kSampleSpan)) {
        i64TransSize -= dequeTransSize.front().second;
        dequeTransSize.pop_front();
    }
}

double File_Media::GetCurrentBW() {
    RecordTransSize(0);
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (dequeTransSize.empty()) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock().WallNow() -
                                                                    dequeTransSize.front().first)
                  .count();
    return static_cast<double>(i64TransSize) * 1000 / static_cast<double>(std::max<int64_t>(1, ms));
}

void File_Media::SetAbort() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    bAbort = true;
}

bool File_Media::IsAbort() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return bAbort;
}

void File_Media::ResetDestinationTime(const std::string& destination) {
    if (s_stat.st_mtime == i64ModifiedTime) return;
    LogPrintf("Reset Time %s a %ld m %ld\n", destination.c_str(), static_cast<long>(i64CreatedTime),
              static_cast<long>(i64ModifiedTime));
    if (SetTimes(destination, i64CreatedTime, i64ModifiedTime) != 0) {
        LogPrintf("utime failed %d %s\n", errno, strerror(errno));
    }
}

void File_Media::MoveTo(std::string destination) {
    Place(destination, true);
}

void File_Media::MoveToNoReplace(std::string destination) {
    Place(destination, false);
}

void File_Media::Place(const std::string& destination, bool bReplace) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    CloseFile();
    int code = 0;
    if (bReplace) {
        code = rename(strPath.c_str(), destination.c_str()) == 0 ? 0 : errno;
    } else {
        code = Rename_No_Replace(strPath, destination);
        if (code == EEXIST) THROW_SYSTEM_ERROR(EEXIST);
    }
    if (code == 0) {
        // The file is no longer ours: a later file at the old name must survive us.
        bTemp = false;
        if (stat(destination.c_str(), &s_stat) != 0) THROW_SYSTEM_ERROR(errno);
        ResetDestinationTime(destination);
        return;
    }
    CopyBeside(destination, bReplace);
}

void File_Media::CopyBeside(const std::string& destination, bool bReplace) {
    pBandwidthLimiter = nullptr;
    const bool wasTemp = bTemp;
    const int64_t modified = i64ModifiedTime;
    const int64_t created = i64CreatedTime;
    SetPath(strPath, Read);
    bTemp = wasTemp;

    // Written beside the destination and renamed over it only when complete, so a failed
    // copy never costs the file that is there.
    File_Media target;
    target.SetPath(CreateTempBeside(destination), Write);
    char buffer[4096];
    for (;;) {
        size_t n = Upload_Callback(buffer, 1, sizeof buffer, this);
        if (n == 0) break;
        if (Download_Callback(buffer, 1, n, &target) < n) THROW_SYSTEM_ERROR(errno);
    }
    if (ferror(pFile.get())) THROW_SYSTEM_ERROR(errno);
    target.SetModifiedTime(modified);
    target.SetCreatedTime(created);
    target.CloseFile();
    int code = bReplace ? (rename(target.strPath.c_str(), destination.c_str()) == 0 ? 0 : errno)
                        : Rename_No_Replace(target.strPath, destination);
    if (code != 0) THROW_SYSTEM_ERROR(code);
    target.bTemp = false;
}

std::string File_Media::GetString() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (!pFile) return "";
    FILE* file = pFile.get();
    fflush(file);
    off_t len = ftello(file);
    fseeko(file, 0, SEEK_SET);
    std::string text;
    if (len > 4095) {
        LogPrintf("Too large.\n");
    } else if (len > 0) {
        text.resize(static_cast<size_t>(len));
        text.resize(fread(text.data(), 1, text.size(), file));
        LogPrintf("%s\n", Redact_Secrets(text).c_str());
    }
    fseeko(file, len, SEEK_SET);
    return text;
}
