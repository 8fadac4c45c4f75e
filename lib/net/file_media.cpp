/*
 * Feeds libcurl transfers from a file or stores them in one: the static callbacks read or write a
 * single FILE stream, paced by an optional limiter and stopped by an abort flag. Each new file
 * goes through Restart, which closes the old one and resets position, length and statistics. A
 * written target counts as temporary: the destructor removes it unless a move has renamed it into
 * place, and where renaming fails its content is copied beside the destination first. The mutex is
 * recursive because locked methods call one another.
 */
#include "net/file_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/autofd.h"
#include "base/beneath.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/throw.h"
#include "net/bandwidth_limiter.h"
#include "net/exclusive_target.h"

namespace {

constexpr int64_t kLatestTime = 253402300799;  // 9999-12-31 23:59:59 UTC
constexpr auto kSampleSpan = std::chrono::milliseconds(5000);
constexpr auto kBandwidthPoll = std::chrono::milliseconds(200);

// Times before 1970 or after the year 9999 fail; AdoptSource puts usable ones in their place.
bool InRange(int64_t t) {
    return t >= 0 && t <= kLatestTime;
}

// Access and modified times as the *at calls take them.
struct FileTimes {
    explicit FileTimes(int64_t accessed, int64_t modified) {
        times[0].tv_sec = static_cast<time_t>(accessed);
        times[1].tv_sec = static_cast<time_t>(modified);
    }
    struct timespec times[2] = {};
};

// A fresh temporary beside `name` in `dirFD` for the copy that replaces it, created
// exclusively; the descriptor of that create is the one written, so nothing planted at the
// name meanwhile is ever opened. The ".@" prefix keeps it out of local listings and the
// watcher while it is written.
int CreateTempBeside(int dirFD, const std::string& name, std::string& tempName) {
    static std::atomic<unsigned> counter{0};
    // Built by appending: GCC 12 at -O3 reports a false overlap for "." + a temporary.
    std::string tail = ".";
    tail += std::to_string(getpid());
    tail += '.';
    // A name near the file system's limit would not fit with our additions: the temporary
    // only has to be unique and hidden, so it goes without the name then.
    const bool withName = name.size() + 2 + tail.size() + 24 <= NAME_MAX;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = ".@";
        if (withName) candidate += name;
        candidate += tail;
        candidate += std::to_string(counter++);
        candidate += ".tmp";
        int fd = openat(dirFD, candidate.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
        if (fd >= 0) {
            tempName = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) THROW_SYSTEM_ERROR(errno);
    }
    THROW_SYSTEM_ERROR(EEXIST);
}

// Removes the temporary beside the destination unless it was renamed into place.
class TempBeside {
  public:
    TempBeside(int dirFD, std::string name) : iDirFD(dirFD), strName(std::move(name)) {}
    // An empty name means that Placed was called; otherwise an exception on the way to the rename
    // takes the partial copy away.
    ~TempBeside() {
        if (!strName.empty()) unlinkat(iDirFD, strName.c_str(), 0);
    }
    TempBeside(const TempBeside&) = delete;
    TempBeside& operator=(const TempBeside&) = delete;
    void Placed() { strName.clear(); }

  private:
    int iDirFD;
    std::string strName;
};

// write may take fewer bytes than asked, so the rest is offered again. A return of 0 is raised as
// EIO, since otherwise the loop could spin without progress.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) THROW_SYSTEM_ERROR(n < 0 ? errno : EIO);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// The folder that holds `path`, for the forms that take a path.
int OpenParentFolder(const std::string& path) {
    // O_PATH is enough for a descriptor that only anchors the *at calls, and it needs no read
    // permission on the folder.
    int fd = open(Dirname(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) THROW_SYSTEM_ERROR(errno);
    return fd;
}

}  // namespace

File_Media::File_Media() = default;

File_Media::File_Media(std::string path, File_Media::Type mediaType) {
    SetPath(std::move(path), mediaType);
}

File_Media::~File_Media() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // Closing a target can raise, which a destructor must not let out. The file is closed before
    // RemoveTemp, which still has targetFD to identify it.
    try {
        CloseFile();
    } catch (...) {
    }
    if (bTemp) RemoveTemp();
}

// Without a held folder the path is unlinked as it stands. With one, the name is removed only
// while it still leads to the file behind targetFD, by device and inode, so another file that has
// taken the name since survives.
void File_Media::RemoveTemp() {
    if (folderFD.fd < 0) {
        unlink(strPath.c_str());
        return;
    }
    struct stat own {};
    struct stat named {};
    if (targetFD.fd < 0 || fstat(targetFD.fd, &own) != 0 ||
        fstatat(folderFD.fd, strName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        own.st_dev != named.st_dev || own.st_ino != named.st_ino) {
        return;
    }
    if (unlinkat(folderFD.fd, strName.c_str(), 0) != 0) {
        LogPrintf("unlink %s failed %d\n", strPath.c_str(), errno);
    }
}

void File_Media::SetPath(std::string path, File_Media::Type mediaType) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    Restart(std::move(path), mediaType);
    if (type != Read) {
        OpenTarget(strPath);
    } else {
        OpenSource(strPath);
    }
}

// Takes over `fd` even when it fails: `owned` holds it while Restart may raise, and AdoptSource
// closes it if no stream can be made.
void File_Media::SetSource(int fd, std::string path) {
    AutoFD owned(fd);
    std::lock_guard<std::recursive_mutex> guard(mutex);
    Restart(std::move(path), Read);
    bTemp = false;
    AdoptSource(owned.Release());
}

// The folder is duplicated, so the caller keeps its own descriptor. `fd` passes to the stream only
// after fdopen succeeded; on an earlier failure it stays with the caller. From then on moves and
// removal go by `name` in the held folder, not by `path`.
void File_Media::SetTarget(AutoFD& fd, int folder, std::string name, std::string path) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    Restart(std::move(path), Write);
    AutoFD heldFolder(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    AutoFD heldTarget(fcntl(fd.fd, F_DUPFD_CLOEXEC, 0));
    if (heldFolder.fd < 0 || heldTarget.fd < 0) THROW_SYSTEM_ERROR(errno);
    FILE* file = fdopen(fd.fd, "w+");
    if (!file) THROW_SYSTEM_ERROR(errno);
    fd.Release();
    bTemp = true;
    pFile.reset(file);
    folderFD.fd = heldFolder.Release();
    targetFD.fd = heldTarget.Release();
    strName = std::move(name);
}

// Flushes first, because fstat does not see bytes still in the stream's buffer. It also works
// after CloseFile, since targetFD outlives the stream; for a source it raises EBADF.
int64_t File_Media::TargetSize() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (pFile && type != Read && fflush(pFile.get()) != 0) THROW_SYSTEM_ERROR(errno);
    struct stat held {};
    if (targetFD.fd < 0) THROW_SYSTEM_ERROR(EBADF);
    if (fstat(targetFD.fd, &held) != 0) THROW_SYSTEM_ERROR(errno);
    return held.st_size;
}

void File_Media::Restart(std::string path, File_Media::Type mediaType) {
    // Must come before the type changes: CloseFile decides by the old type whether to flush, set
    // times and report errors.
    CloseFile();
    type = mediaType;
    strPath = std::move(path);
    folderFD.Close();
    strName.clear();
    targetFD.Close();
    // -1 means that no length was declared, so an upload reads until the file ends.
    i64Leng = -1;
    i64Pos = 0;
    i64Size = 0;
    bSourceShort = false;
    iSourceError = 0;
    dequeTransSize.clear();
    i64TransSize = 0;
}

void File_Media::OpenTarget(const std::string& path) {
    bTemp = true;
    // Never write through a link planted at the temporary's name.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kNewFileMode);
    if (fd < 0) THROW_SYSTEM_ERROR(errno);
    // The duplicate stays open after fclose, so size, identity and content can still be reached
    // once the stream is gone.
    targetFD.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE* file = fdopen(fd, "w+");
    if (!file || targetFD.fd < 0) {
        // Kept because the clean-up may change errno. fclose also closes the descriptor, so just
        // one of the two calls may run.
        int code = errno;
        if (file) {
            fclose(file);
        } else {
            close(fd);
        }
        THROW_SYSTEM_ERROR(code);
    }
    pFile.reset(file);
}

void File_Media::OpenSource(const std::string& path) {
    bTemp = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) THROW_SYSTEM_ERROR(errno);
    AdoptSource(fd);
}

void File_Media::AdoptSource(int fd) {
    FILE* file = fdopen(fd, "r");
    if (!file) {
        int code = errno;
        close(fd);
        THROW_SYSTEM_ERROR(code);
    }
    // From here the stream belongs to the object, so a failing fstat below does not leak it.
    pFile.reset(file);
    if (fstat(fileno(file), &s_stat) != 0) THROW_SYSTEM_ERROR(errno);
    // i64Size stays the size of the whole file, while i64Leng counts down what the current request
    // still has to send.
    i64Size = s_stat.st_size;
    i64Leng = s_stat.st_size;
    i64ModifiedTime = s_stat.st_mtime;
    if (!InRange(i64ModifiedTime)) {
        LogPrintf("s_stat.st_mtime out of range %ld\n", static_cast<long>(s_stat.st_mtime));
        // An unusable modified time becomes the present, or 0 when the clock itself is out of
        // range.
        i64ModifiedTime = ClockTime();
        if (!InRange(i64ModifiedTime)) i64ModifiedTime = 0;
    }
    // The value kept under this name is the access time, and FileTimes writes it back as such. If
    // it is out of range, the modified time checked above stands in.
    i64CreatedTime = s_stat.st_atime;
    if (!InRange(i64CreatedTime)) {
        LogPrintf("s_stat.st_atime out of range %ld\n", static_cast<long>(s_stat.st_atime));
        i64CreatedTime = i64ModifiedTime;
    }
}

void File_Media::CloseFile() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (!pFile) return;
    // Released before anything can fail, so a second call after an exception finds no stream and
    // cannot close it twice.
    FILE* file = pFile.release();
    // A full disk may show only when the buffers are written out: a download whose last
    // bytes were lost must not pass as complete.
    int flushed = type != Read ? fflush(file) : 0;
    int flushError = errno;
    // Times are set after the flush, because a later write would move the modified time again.
    // Failing to set them is logged and does not fail the download.
    if (type == Write && flushed == 0) {
        FileTimes times(i64CreatedTime, i64ModifiedTime);
        if (futimens(fileno(file), times.times) != 0) {
            fstat(fileno(file), &s_stat);
            LogPrintf("utime failed utbBuf a %ld m %ld\n", static_cast<long>(i64CreatedTime),
                      static_cast<long>(i64ModifiedTime));
            LogPrintf("a %ld m %ld c %ld\n", static_cast<long>(s_stat.st_atime),
                      static_cast<long>(s_stat.st_mtime), static_cast<long>(s_stat.st_ctime));
        }
    }
    // Runs after a failed flush too, so the descriptor is not leaked. When both calls fail, the
    // flush error is reported, being the first cause.
    int closed = fclose(file);
    int closeError = errno;
    if (type != Read && (flushed != 0 || closed != 0)) {
        THROW_SYSTEM_ERROR(flushed != 0 ? flushError : closeError);
    }
}

// Collects grants until the whole block is covered; only an abort ends it with less. With 10000
// bytes in the bucket, a block of 16384 single bytes and 20 KiB/s, it gets 10000 at once, 4096
// after the first poll of 200 ms and the last 2288 after the second.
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
    // libcurl takes a count other than the one it passed as a write error, so a missing stream or
    // a short write ends the transfer.
    size_t n = self->pFile ? fwrite(data, size, count, self->pFile.get()) : 0;
    if (limiter && n < count) limiter->PushBack(count - n);
    self->RecordTransSize(n);
    return n;
}

size_t File_Media::Upload_Callback(char* buffer, size_t size, size_t count, void* medium) {
    auto* self = static_cast<File_Media*>(medium);
    if (size == 0) return 0;
    // Caps the read at the declared rest. For 100000 bytes and a buffer of 65536 the calls return
    // 65536, then 34464, then 0, which tells libcurl that the body is complete.
    if (self->i64Leng != -1) {
        count = std::min<size_t>(count, static_cast<size_t>(self->i64Leng) / size);
    }
    // Once short, every later call of the same request ends it too.
    if (self->bSourceShort) return CURL_READFUNC_ABORT;
    BandwidthLimiter* limiter = self->pBandwidthLimiter;
    if (limiter && count > 0) self->WaitForBandwidth(size, count);
    size_t n = (self->pFile && count > 0) ? fread(buffer, size, count, self->pFile.get()) : 0;
    // Taken right after fread, before the limiter or the log can change errno.
    const int readError = n < count && self->pFile && ferror(self->pFile.get()) ? errno : 0;
    if (limiter && n < count) limiter->PushBack(count - n);
    // `count` was already cut to the declared rest, so a short read here means missing data and
    // not the normal end.
    if (self->i64Leng != -1 && n < count) {
        // The request declared bytes the file no longer holds. Ending the body early would
        // leave the service waiting for them until the low-speed limit gives up, and the
        // same chunk would be sent again and stall again: the request ends here instead.
        self->bSourceShort = true;
        // 0 stands for a file that simply ended early, which CheckSourceRead reports differently
        // from a read error.
        self->iSourceError =
            self->pFile && ferror(self->pFile.get()) ? (readError ? readError : EIO) : 0;
        LogPrintf("Upload source %s ended %ld bytes early\n", self->strPath.c_str(),
                  static_cast<long>(self->i64Leng - static_cast<int64_t>(n * size)));
        return CURL_READFUNC_ABORT;
    }
    self->RecordTransSize(n);
    if (self->i64Leng != -1) self->i64Leng -= static_cast<int64_t>(n * size);
    return n;
}

// Turns the bare abort that libcurl reports into its cause, so it belongs after the request: the
// read error if there was one, MediaChangedError if the file had become shorter. When the source
// did not run short it does nothing.
void File_Media::CheckSourceRead() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (!bSourceShort) return;
    if (iSourceError != 0) THROW_SYSTEM_ERROR(iSourceError);
    THROW_LOGGED(MediaChangedError(), "Throw MediaChangedError %s\n", strPath.c_str());
}

// A nonzero return makes libcurl abort the transfer, so an abort takes effect even while no data
// moves.
int File_Media::Progress_Callback(void* medium, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<File_Media*>(medium)->IsAbort() ? 1 : 0;
}

// Marks the current offset as the start of the next chunk. Until it is called again, Reset_Pos
// goes back to that mark, so a failed chunk can be sent once more.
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
    // Rewinds to the mark first, as an earlier attempt may have left the stream further on.
    Reset_Pos();
    // The last chunk is cut to what remains: with a size of 10000000, a mark at 8000000 and n =
    // 4000000, the length becomes 2000000.
    i64Leng = std::min<int64_t>(n, i64Size - i64Pos);
}

void File_Media::RecordTransSize(size_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    i64TransSize += bytes;
    // With a size of 0 there is nothing to divide by, and the progress keeps its last value.
    if (pFile && i64Size != 0) {
        dProgress = static_cast<double>(ftello(pFile.get())) / static_cast<double>(i64Size);
    }
    const auto now = Clock().WallNow();
    if (bytes != 0) dequeTransSize.emplace_back(now, bytes);
    // Samples later than now were taken before the wall clock was set back: they go too.
    while (!dequeTransSize.empty() && (dequeTransSize.front().first > now ||
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           now - dequeTransSize.front().first) > kSampleSpan)) {
        // Keeps the running total equal to the sum of the samples in the queue, so the rate needs
        // no pass over them.
        i64TransSize -= dequeTransSize.front().second;
        dequeTransSize.pop_front();
    }
}

double File_Media::GetCurrentBW() {
    // Adds no sample but drops those that have grown too old, so the rate of a stalled transfer
    // falls to 0.
    RecordTransSize(0);
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (dequeTransSize.empty()) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock().WallNow() -
                                                                    dequeTransSize.front().first)
                  .count();
    // A total of 1000000 whose oldest sample is 4000 ms old gives 250000 a second. The minimum of
    // 1 ms avoids dividing by zero right after the first sample.
    return static_cast<double>(i64TransSize) * 1000 / static_cast<double>(std::max<int64_t>(1, ms));
}

void File_Media::SetAbort() {
    // The flag is set from outside the transfer; WaitForBandwidth and Progress_Callback look at it
    // between their steps. Restart does not clear it.
    std::lock_guard<std::recursive_mutex> guard(mutex);
    bAbort = true;
}

bool File_Media::IsAbort() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return bAbort;
}

void File_Media::ResetDestinationTime(int dirFD, const std::string& name) {
    // Relies on s_stat having just been read from the placed file, as Place does. Only the
    // modified time is compared; a differing access time alone changes nothing.
    if (s_stat.st_mtime == i64ModifiedTime) return;
    LogPrintf("Reset Time %s a %ld m %ld\n", name.c_str(), static_cast<long>(i64CreatedTime),
              static_cast<long>(i64ModifiedTime));
    FileTimes times(i64CreatedTime, i64ModifiedTime);
    if (utimensat(dirFD, name.c_str(), times.times, AT_SYMLINK_NOFOLLOW) != 0) {
        LogPrintf("utime failed %d %s\n", errno, strerror(errno));
    }
}

void File_Media::MoveTo(std::string destination) {
    PlaceByPath(destination, true);
}

void File_Media::MoveToNoReplace(std::string destination) {
    PlaceByPath(destination, false);
}

void File_Media::MoveToAt(int dirFD, const std::string& name) {
    Place(dirFD, name, true);
}

void File_Media::MoveToNoReplaceAt(int dirFD, const std::string& name) {
    Place(dirFD, name, false);
}

void File_Media::PlaceByPath(const std::string& destination, bool bReplace) {
    // The folder is opened once, so the rename and a possible copy work in the same folder even if
    // the path changes meanwhile.
    AutoFD folder(OpenParentFolder(destination));
    Place(folder.fd, Basename(destination), bReplace);
}

void File_Media::Place(int dirFD, const std::string& name, bool bReplace) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // Raises if the last bytes could not be written, and so before an incomplete file can take the
    // destination's name.
    CloseFile();
    // A target of a held folder moves from that folder, never from a path that may lead
    // elsewhere by now.
    const int fromDir = folderFD.fd >= 0 ? folderFD.fd : AT_FDCWD;
    const char* from = folderFD.fd >= 0 ? strName.c_str() : strPath.c_str();
    int code = 0;
    if (bReplace) {
        code = renameat(fromDir, from, dirFD, name.c_str()) == 0 ? 0 : errno;
    } else {
        code = RenameNoReplaceAt(fromDir, from, dirFD, name.c_str());
        // An existing destination is the answer here and no reason to copy. Other failures, such
        // as EXDEV between two file systems, go on to CopyBeside.
        if (code == EEXIST) THROW_SYSTEM_ERROR(EEXIST);
    }
    if (code == 0) {
        // The file is no longer ours: a later file at the old name must survive us.
        bTemp = false;
        if (fstatat(dirFD, name.c_str(), &s_stat, AT_SYMLINK_NOFOLLOW) != 0) {
            THROW_SYSTEM_ERROR(errno);
        }
        ResetDestinationTime(dirFD, name);
        return;
    }
    // bTemp is left as it was, so after a copy the destructor still removes the temporary it was
    // made from.
    CopyBeside(dirFD, name, bReplace);
}

void File_Media::CopyBeside(int dirFD, const std::string& name, bool bReplace) {
    pBandwidthLimiter = nullptr;
    // The content is read through the target's own descriptor where there is one.
    const int sourceFD = targetFD.fd >= 0 ? fcntl(targetFD.fd, F_DUPFD_CLOEXEC, 0)
                                          : open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (sourceFD < 0) THROW_SYSTEM_ERROR(errno);
    std::unique_ptr<FILE, FileClose> source(fdopen(sourceFD, "r"));
    if (!source) {
        const int code = errno;
        close(sourceFD);
        THROW_SYSTEM_ERROR(code);
    }
    // A duplicated descriptor shares its offset with the original, which stands where the download
    // stopped; without the rewind the copy would start there.
    if (fseeko(source.get(), 0, SEEK_SET) != 0) THROW_SYSTEM_ERROR(errno);

    // Written beside the destination and renamed over it only when complete, so a failed
    // copy never costs the file that is there.
    std::string tempName;
    AutoFD target(CreateTempBeside(dirFD, name, tempName));
    TempBeside temp(dirFD, tempName);
    char buffer[65536];
    for (;;) {
        size_t n = fread(buffer, 1, sizeof buffer, source.get());
        if (n == 0) break;
        WriteAll(target.fd, buffer, n);
    }
    // fread returns 0 at the end and on an error alike; without this test a truncated copy would
    // be renamed into place.
    if (ferror(source.get())) THROW_SYSTEM_ERROR(errno);
    FileTimes times(i64CreatedTime, i64ModifiedTime);
    if (futimens(target.fd, times.times) != 0) {
        LogPrintf("utime failed %d %s\n", errno, strerror(errno));
    }
    // Closed by hand, because close may report a late write error that must stop the rename.
    // Release keeps the destructor from closing the descriptor again.
    int fd = target.Release();
    if (close(fd) != 0) THROW_SYSTEM_ERROR(errno);
    // The no-replace form checks at the rename itself, so a file that appeared during the copy is
    // kept and EEXIST is raised.
    int code = bReplace ? (renameat(dirFD, tempName.c_str(), dirFD, name.c_str()) == 0 ? 0 : errno)
                        : RenameNoReplaceAt(dirFD, tempName.c_str(), dirFD, name.c_str());
    if (code != 0) THROW_SYSTEM_ERROR(code);
    // Comes only after a successful rename; before this point `temp` would still remove the copy.
    temp.Placed();
}

// Returns what was written up to the current position, for short replies: 4095 bytes come back
// whole, 4096 give an empty string and a log line. The log gets the text through Redact_Secrets,
// the caller gets it unchanged.
std::string File_Media::GetString() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (!pFile) return "";
    FILE* file = pFile.get();
    // A stream open for both needs a flush or a seek between writing and reading.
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
    // Goes back to the old end, so that later writes append to the text and do not overwrite it.
    fseeko(file, len, SEEK_SET);
    return text;
}
