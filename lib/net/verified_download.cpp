#include "net/verified_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>

#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/throw.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"
#include "net/http_client.h"
#include "storage/file_system.h"

namespace {

// Leaves room for the driver's own part of the name and the unique suffix.
constexpr size_t kMaxNamePiece = 200;
// A refusal's text longer than this is not written to the log.
constexpr size_t kLoggedTextLimit = 4096;
// "." and the unique suffix that CreateExclusiveTarget appends.
constexpr size_t kSuffixRoom = 17;

// An id as part of a file name: "/" and NUL would lead the name out of the folder.
std::string NamePiece(std::string id) {
    for (char& c : id) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (id.size() > kMaxNamePiece) id.resize(kMaxNamePiece);
    return id;
}

// The first byte of a "bytes <first>-<last>/<total>" range, or -1 for any other text.
int64_t RangeStart(const std::string& text) {
    const std::string prefix = "bytes ";
    if (text.compare(0, prefix.size(), prefix) != 0) return -1;
    const char* digits = text.c_str() + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long long start = strtoll(digits, &end, 10);
    if (end == digits || *end != '-' || errno != 0 || start < 0) return -1;
    return start;
}

std::unique_ptr<BackgroundHash> HasherFor(const VerifiedDownload::Expected& expected) {
    if (expected.strHash.empty()) return nullptr;
    ContentHash::Kind kind;
    if (!ContentHash::KindOf(expected.strHashType, kind)) {
        THROW_RUNTIME_ERROR("Unknown Hash Type " + expected.strHashType);
    }
    return std::make_unique<BackgroundHash>(kind);
}

}  // namespace

VerifiedDownload::VerifiedDownload(File_Media& media, int folder, const std::string& id,
                                   const std::function<std::string(const std::string&)>& tempPathOf,
                                   Expected expectedFile)
    : media(media), strId(id), expected(std::move(expectedFile)), upHash(HasherFor(expected)) {
    folderFD.fd = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (folderFD.fd < 0) THROW_SYSTEM_ERROR(errno);
    // Two downloads of one id (two parents) each get their own file, and nothing planted at
    // a predictable name can take the write elsewhere.
    const std::string tempPath = tempPathOf(NamePiece(id));
    std::string prefix = Basename(tempPath);
    if (prefix.size() > NAME_MAX - kSuffixRoom) prefix.resize(NAME_MAX - kSuffixRoom);
    AutoFD target;
    strName = CreateExclusiveTarget(folderFD.fd, prefix + ".", target);
    strPath = Path_Join(Dirname(tempPath), strName);
    ownFD.fd = fcntl(target.fd, F_DUPFD_CLOEXEC, 0);
    if (ownFD.fd < 0) {
        const int code = errno;
        ownFD.fd = target.Release();
        RemoveOwnFile();
        THROW_SYSTEM_ERROR(code);
    }
    try {
        media.SetTarget(target, folderFD.fd, strName, strPath);
    } catch (...) {
        RemoveOwnFile();
        throw;
    }
    media.SetSize(expected.i64Size);
}

VerifiedDownload::~VerifiedDownload() = default;

void VerifiedDownload::RemoveOwnFile() {
    struct stat own {};
    struct stat named {};
    if (fstat(ownFD.fd, &own) != 0 ||
        fstatat(folderFD.fd, strName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) return;
    if (unlinkat(folderFD.fd, strName.c_str(), 0) != 0) {
        LogPrintf("unlink %s failed %d\n", strPath.c_str(), errno);
    }
}

void VerifiedDownload::Attach(HttpClient& client) {
    i64Mark = media.Get_Pos();
    // Seeking writes out what the medium still buffers; only then does the size tell
    // whether the file holds every byte up to the mark.
    media.Set_Pos(i64Mark);
    struct stat held {};
    if (fstat(ownFD.fd, &held) != 0) THROW_SYSTEM_ERROR(errno);
    if (i64Fed != i64Mark || held.st_size < i64Mark) {
        if (i64Mark != 0) {
            LogPrintf("Download file %s: mark %ld, %ld bytes held, %ld hashed: writing from 0\n",
                      strPath.c_str(), static_cast<long>(i64Mark), static_cast<long>(held.st_size),
                      static_cast<long>(i64Fed));
        }
        Restart();
    } else {
        CutTo(i64Mark);
    }
    if (i64Mark != 0) {
        const std::string range = "bytes=" + std::to_string(i64Mark) + "-";
        LogPrintf("Range: %s\n", range.c_str());
        client.AddHeader("Range", range);
    }
    client.SetMediaDownload(media);
    client.SetWriteData(&VerifiedDownload::Write, this);
    pClient = &client;
    bDecided = false;
    bBody = false;
}

void VerifiedDownload::Decide(int status) {
    bDecided = true;
    bBody = status == 200 || status == 206;
    if (!bBody || i64Mark == 0) return;
    std::string range;
    if (status == 206 && pClient) {
        auto found = pClient->mapResponseHeader.find("Content-Range");
        if (found != pClient->mapResponseHeader.end()) range = found->second;
        if (RangeStart(range) == i64Mark) return;
    }
    LogPrintf("Reply %d does not continue at %ld (Content-Range '%s'): writing from 0\n", status,
              static_cast<long>(i64Mark), range.c_str());
    Restart();
}

void VerifiedDownload::Finish(HttpClient& client) {
    if (!bDecided) Decide(client.GetHttpCode());
    if (!bBody) {
        const std::string& text = client.GetStringResponse();
        LogPrintf("%s\n",
                  text.size() < kLoggedTextLimit ? Redact_Secrets(text).c_str() : "Too large.");
    }
    pClient = nullptr;
}

// A file no longer than `length` is left alone: ext4 takes a cut to zero for a file about to
// be replaced and writes all of it out when it is closed, which would make every download
// wait for the disk.
void VerifiedDownload::CutTo(int64_t length) {
    struct stat held {};
    if (fstat(ownFD.fd, &held) != 0) THROW_SYSTEM_ERROR(errno);
    if (held.st_size > length && ftruncate(ownFD.fd, length) != 0) THROW_SYSTEM_ERROR(errno);
}

void VerifiedDownload::Restart() {
    media.Set_Pos(0);
    CutTo(0);
    i64Mark = 0;
    i64Fed = 0;
    if (upHash) upHash->Restart();
}

void VerifiedDownload::Close(int64_t createdTime, int64_t modifiedTime) {
    media.SetCreatedTime(createdTime);
    media.SetModifiedTime(modifiedTime);
    media.CloseFile();
}

void VerifiedDownload::CloseVerified(int64_t createdTime, int64_t modifiedTime,
                                     const std::function<void()>& forget) {
    Close(createdTime, modifiedTime);
    struct stat held {};
    if (fstat(ownFD.fd, &held) != 0) THROW_SYSTEM_ERROR(errno);
    const std::string got = upHash ? upHash->Hash() : "";
    if (held.st_size == expected.i64Size && got == expected.strHash) return;
    LogPrintf("Download of %s holds %ld bytes %s %s; the entry has %ld bytes %s %s\n",
              strId.c_str(), static_cast<long>(held.st_size), expected.strHashType.c_str(),
              got.c_str(), static_cast<long>(expected.i64Size), expected.strHashType.c_str(),
              expected.strHash.c_str());
    if (forget) forget();
    RemoveOwnFile();
    // Not "changed during download": the revision was checked by the driver; these bytes are
    // simply not the ones the service describes, and sending the request again may mend it.
    THROW_SYSTEM_ERROR_MSG(kHashMismatch, strId + ": content differs from the service's hash");
}

size_t VerifiedDownload::Write(char* data, size_t size, size_t count, void* download) {
    auto* self = static_cast<VerifiedDownload*>(download);
    // Nothing may leave a transfer callback: a failure stops the transfer instead.
    if (!self->bDecided) {
        try {
            self->Decide(self->pClient ? self->pClient->GetReceivedHttpCode() : 0);
        } catch (const std::exception& error) {
            LogPrintf("Restart of the download file failed %s\n", error.what());
            return 0;
        }
    }
    if (!self->bBody) {
        if (self->pClient) {
            std::string& text = self->pClient->GetStringResponse();
            const size_t room = kErrorTextLimit - std::min(text.size(), kErrorTextLimit);
            text.append(data, std::min(room, size * count));
        }
        return count;
    }
    const size_t written = File_Media::Download_Callback(data, size, count, &self->media);
    self->i64Fed += static_cast<int64_t>(written * size);
    if (!self->upHash) return written;
    try {
        // A stream that can no longer be hashed could never be checked: stop at once.
        if (!self->upHash->Feed(data, written * size)) return 0;
    } catch (const std::exception& error) {
        LogPrintf("Hashing of the download failed %s\n", error.what());
        return 0;
    }
    return written;
}
