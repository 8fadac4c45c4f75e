// Downloads and exports of the Google Drive driver. Each download writes into a file of its
// own, created exclusively in the working folder and never reopened by name; a file is
// handed back only when it holds exactly the entry's size and checksum.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/paths.h"
#include "base/strprintf.h"
#include "base/throw.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_file.h"
#include "googledrive/media_sink.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"

namespace {

constexpr const char* kMalwareRefusal =
    "This file has been identified as malware or spam and cannot be downloaded.";
// Leaves room for the unique suffix within a file name's limit.
constexpr size_t kMaxNamePiece = 200;

// An id as part of a file name: "/" and NUL would lead the name out of the folder.
std::string NamePiece(std::string id) {
    for (char& c : id) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (id.size() > kMaxNamePiece) id.resize(kMaxNamePiece);
    return id;
}

// Removes the download's file from its folder, but only while the name still leads to it.
void RemoveOwnFile(int folderFD, const std::string& name, int fd) {
    struct stat own {};
    struct stat named {};
    if (fstat(fd, &own) != 0 || fstatat(folderFD, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) return;
    if (unlinkat(folderFD, name.c_str(), 0) != 0) {
        LogPrintf("unlink %s failed %d\n", name.c_str(), errno);
    }
}

void Complete(File_Media& media, FileInfo& entry) {
    media.SetCreatedTime(entry.GetCreatedTime());
    media.SetModifiedTime(entry.GetModifiedTime());
    media.CloseFile();
}

}  // namespace

std::string GoogleDrive::GetTempPath(std::string id) {
    return Path_Join(strWorkDir, StrPrintf("%d_%s", static_cast<int>(getpid()), id.c_str()));
}

std::unique_ptr<FileInfo> GoogleDrive::GetFile(File_Media& media, std::string id) {
    std::unique_ptr<FileInfo> entry = GetFileInfo(id);
    if (entry->IsDeleted()) THROW_SYSTEM_ERROR_MSG(2, id + " is deleted. ");

    // Two downloads of one id (two parents) each get their own file, and nothing planted at
    // a predictable name can take the write elsewhere.
    AutoFD opened;
    if (workDirFD.fd < 0) opened.fd = OpenTargetFolder(strWorkDir);
    const int folder = workDirFD.fd >= 0 ? workDirFD.fd : opened.fd;
    AutoFD target;
    const std::string prefix = Basename(GetTempPath(NamePiece(id))) + ".";
    const std::string name = CreateExclusiveTarget(folder, prefix, target);
    const std::string path = Path_Join(strWorkDir, name);
    AutoFD own(fcntl(target.fd, F_DUPFD_CLOEXEC, 0));
    if (own.fd < 0) {
        const int code = errno;
        RemoveOwnFile(folder, name, target.fd);
        THROW_SYSTEM_ERROR(code);
    }
    try {
        media.SetTarget(target, folder, name, path);
    } catch (...) {
        RemoveOwnFile(folder, name, own.fd);
        throw;
    }
    media.SetSize(entry->GetSize());

    if (entry->GetFileType() == FileInfo::OnlineDocument) {
        LogPrintf("Temp path: %s\n", path.c_str());
        const std::string mime = static_cast<GoogleFile&>(*entry).GetExportMime();
        HttpClient client = file_export(id, mime, media);
        const int status = client.GetHttpCode();
        if (status == 200) {
            Complete(media, *entry);
            LogPrintf("GetFile Success %s http code %d\n", id.c_str(), status);
            LogPrintf("URL %s\n", client.GetUrl().c_str());
            return entry;
        }
        LogPrintf("GetFile Fail %s http code %d\n", id.c_str(), status);
        LogPrintf("URL %s\n", client.GetUrl().c_str());
        Json reply = Json::ParseString(media.GetString());
        THROW_RUNTIME_ERROR(
            ParseErrorResponse(reply, "Download file failed. " + std::to_string(status)));
    }
    if (entry->GetSize() == 0) {
        Complete(media, *entry);
        LogPrintf("GetFile Success empty file\n");
        return entry;
    }

    MediaSink sink(media, own.fd);
    DownloadMedia(id, *entry, media, sink);

    // A short body, or one that differs, must not be placed: the sync would take it for a
    // local edit and upload it over the good copy.
    struct stat held {};
    if (fstat(own.fd, &held) != 0) THROW_SYSTEM_ERROR(errno);
    const std::string expected = entry->GetHashValue("MD5");
    const std::string got = expected.empty() ? "" : sink.Md5();
    if (held.st_size != entry->GetSize() || got != expected) {
        LogPrintf("Download of %s holds %ld bytes MD5 %s; the entry has %ld bytes MD5 %s\n",
                  id.c_str(), static_cast<long>(held.st_size), got.c_str(),
                  static_cast<long>(entry->GetSize()), expected.c_str());
        fileInfoCache.RemoveFileInfo(id);
        RemoveOwnFile(folder, name, own.fd);
        THROW_SYSTEM_ERROR_MSG(11, id + " changed during download. ");
    }
    return entry;
}

void GoogleDrive::DownloadMedia(const std::string& id, FileInfo& entry, File_Media& media,
                                MediaSink& sink) {
    bool bAcknowledge = false;
    LogPrintf("Temp path: %s\n", media.GetFilePath().c_str());
    for (;;) {
        HttpClient client;
        try {
            client = files_get_media(id, media, bAcknowledge, &sink);
        } catch (const HttpException& error) {
            if (error.GetCode() != CURLE_PARTIAL_FILE) throw;
            media.Update_Pos();
            LogPrintf("Restart Download From Range %ld\n", static_cast<long>(media.Get_Pos()));
            if (media.IsAbort()) throw;
            continue;
        }
        const int status = client.GetHttpCode();
        if (status == 200 || status == 206) {
            Complete(media, entry);
            LogPrintf("GetFile Success %s http code %d\n", id.c_str(), status);
            LogPrintf("URL %s\n", client.GetUrl().c_str());
            return;
        }
        LogPrintf("GetFile Fail %s http code %d\n", id.c_str(), status);
        LogPrintf("URL %s\n", client.GetUrl().c_str());
        Json reply = Json::ParseString(media.GetString());
        const std::string message =
            ParseErrorResponse(reply, "Download file failed. " + std::to_string(status));
        if (!bAcknowledge && bAcknowledgeAbuse && message == kMalwareRefusal) {
            LogPrintf("bSetAcknowledgeAbuse\n");
            bAcknowledge = true;
            LogPrintf("Reset fmFile\n");
            sink.Restart();
            media.SetSize(entry.GetSize());
            continue;
        }
        THROW_RUNTIME_ERROR(message);
    }
}

HttpClient GoogleDrive::files_get_media(const std::string& id, File_Media& media,
                                        bool acknowledgeAbuse, MediaSink* sink) {
    HttpClient client = NewRequest(str_base_url + FileUrl(id) + "?alt=media&acknowledgeAbuse=" +
                                   (acknowledgeAbuse ? "true" : "false"));
    const int64_t mark = media.Get_Pos();
    if (mark != 0) {
        const std::string range = "bytes=" + std::to_string(mark) + "-";
        LogPrintf("Range: %s\n", range.c_str());
        client.AddHeader("Range", range);
    }
    if (sink) {
        sink->Attach(client, mark);
    } else {
        client.SetMediaDownload(media);
    }
    Send(client, false);
    // The sink may look at this request's headers only while it is here.
    if (sink) sink->Finish();
    return client;
}

HttpClient GoogleDrive::file_export(const std::string& id, const std::string& mimeType,
                                    File_Media& media) {
    HttpClient client = NewRequest(str_base_url + FileUrl(id) + "/export");
    client.AddQueryString("mimeType", mimeType);
    client.SetMediaDownload(media);
    Send(client, false);
    return client;
}
