#pragma once
// The local-file side of one upload or download: feeds the file to the transfer library,
// keeps the window that the next upload request may read, measures rate and progress,
// honours an abort flag and an optional bandwidth limiter, and at the end applies the
// remote entry's times and moves a downloaded temporary into place.

#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/autofd.h"

class BandwidthLimiter;

// An upload source that ended before the length its request declared: the file shrank while
// it was sent. Nothing is wrong with the file itself; the next pass sends what it holds now.
class MediaChangedError : public std::runtime_error {
  public:
    MediaChangedError() : std::runtime_error("changed during upload") {}
};

class File_Media {
  public:
    enum Type : int32_t { Read = 0, Write = 1 };

    File_Media();
    File_Media(std::string path, File_Media::Type type);
    ~File_Media();
    File_Media(const File_Media&) = delete;
    File_Media& operator=(const File_Media&) = delete;

    // (Re)opens the medium: type 0 reads an existing file, any other type creates or
    // truncates a temporary target (mode 0700) that the destructor removes unless moved.
    void SetPath(std::string path, File_Media::Type type);
    // Opens the medium as a read source on `fd`, which it takes over (closed on failure
    // too); `path` names the file. For callers that opened the file beneath a folder
    // descriptor rather than by path.
    void SetSource(int fd, std::string path);
    // Like SetPath with type 1, but on a file the caller already created and opened (taking
    // over `fd`) as `name` in the folder open at `folderFD`: nothing is opened by name and
    // nothing is truncated. The medium keeps its own descriptor of the folder, and places
    // and removes the file through it, so a name swapped above the folder meanwhile leads
    // nowhere it acts; `path` only names the file in log lines.
    void SetTarget(AutoFD& fd, int folderFD, std::string name, std::string path);
    // The size of the write target as its own descriptor reads it now, after CloseFile too.
    int64_t TargetSize();

    // Transfer library callbacks; the medium is the last (or, for progress, first) argument.
    static size_t Download_Callback(const char* data, size_t size, size_t count, void* medium);
    static size_t Upload_Callback(char* buffer, size_t size, size_t count, void* medium);
    static int Progress_Callback(void* medium, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    // After a failed request: raises MediaChangedError when the source ended before the
    // declared length, std::system_error when it could not be read.
    void CheckSourceRead();

    // The open file, for a pass over the content before any transfer uses the medium (an
    // upload's block digests); null when none is open.
    FILE* GetStream() { return pFile.get(); }

    void Update_Pos();
    void Reset_Pos();
    void Set_Pos(int64_t offset);
    int64_t Get_Pos() const { return i64Pos; }
    int64_t Get_Size() const { return i64Size; }
    int64_t Get_Leng() const { return i64Leng; }
    void Set_Leng(int64_t n);
    void SetSize(int64_t size) { i64Size = size; }

    int64_t GetModifiedTime() const { return i64ModifiedTime; }
    int64_t GetCreatedTime() const { return i64CreatedTime; }
    void SetModifiedTime(int64_t t) { i64ModifiedTime = t; }
    void SetCreatedTime(int64_t t) { i64CreatedTime = t; }

    void RecordTransSize(size_t bytes);
    double GetCurrentBW();
    double GetProgress() const { return dProgress; }

    void SetBandwidthLimiter(BandwidthLimiter* limiter) { pBandwidthLimiter = limiter; }
    void SetAbort();
    bool IsAbort();
    bool IsTemp() const { return bTemp; }
    std::string GetFilePath() const { return strPath; }
    void SetError(int error) { iError = error; }
    int GetError() const { return iError; }

    // Closes the stream and applies the times to a write target. A write target whose
    // buffered data cannot be written out raises std::system_error.
    void CloseFile();
    // Places the file at `destination`, replacing what is there. When a rename is not
    // possible the file is copied to a temporary beside the destination and renamed over
    // it, so a failed copy leaves the existing destination untouched.
    void MoveTo(std::string destination);
    // Like MoveTo, but never replaces an existing destination: raises std::system_error
    // with EEXIST instead.
    void MoveToNoReplace(std::string destination);
    // MoveTo and MoveToNoReplace onto the entry `name` of the folder open at `dirFD`: every
    // step (rename, copy, times, status) acts on that descriptor, never on a path that
    // someone could swap for a link meanwhile.
    void MoveToAt(int dirFD, const std::string& name);
    void MoveToNoReplaceAt(int dirFD, const std::string& name);
    // The content written or read so far when it is under 4096 bytes, else "".
    std::string GetString();

  private:
    struct FileClose {
        void operator()(FILE* file) const { fclose(file); }
    };
    using Sample = std::pair<std::chrono::system_clock::time_point, uint64_t>;

    void OpenTarget(const std::string& path);
    void Restart(std::string path, File_Media::Type type);
    void OpenSource(const std::string& path);
    void AdoptSource(int fd);
    // Waits in 200 ms steps until the limiter grants `count` items or the medium is aborted;
    // returns the number granted.
    uint64_t WaitForBandwidth(size_t size, size_t count);
    void PlaceByPath(const std::string& destination, bool bReplace);
    void Place(int dirFD, const std::string& name, bool bReplace);
    void CopyBeside(int dirFD, const std::string& name, bool bReplace);
    // Removes the temporary target while its name still leads to it.
    void RemoveTemp();
    void ResetDestinationTime(int dirFD, const std::string& name);

    std::recursive_mutex mutex;
    bool bAbort = false;
    // Set by the upload callback when the source gave fewer bytes than the request declared:
    // 0 at the end of the file, else the read's errno.
    bool bSourceShort = false;
    int iSourceError = 0;
    int32_t iError = 0;
    std::deque<Sample> dequeTransSize;
    BandwidthLimiter* pBandwidthLimiter = nullptr;
    std::string strPath;
    // A target set with SetTarget: its folder and its name there; and, for every write
    // target, a descriptor of the file itself.
    AutoFD folderFD;
    std::string strName;
    AutoFD targetFD;
    struct stat s_stat {};
    std::unique_ptr<FILE, FileClose> pFile;
    bool bTemp = false;
    Type type = Write;
    int64_t i64Pos = 0;
    int64_t i64Leng = -1;
    // Read by the queue's status listing on another thread while the job's thread writes.
    std::atomic<int64_t> i64Size = 0;
    int64_t i64ModifiedTime = 0;
    int64_t i64CreatedTime = 0;
    uint64_t i64TransSize = 0;
    std::atomic<double> dProgress = 0;
};
