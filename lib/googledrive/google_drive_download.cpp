// Downloads and exports of the Google Drive driver, through the verified download of
// lib/net: each writes into a file of its own in the working folder, and a media download is
// handed back only when it holds exactly the entry's size and checksum.

#include <unistd.h>

#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "base/strprintf.h"
#include "base/throw.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_file.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"
#include "net/verified_download.h"

namespace {

// DownloadMedia compares the service's message with this text as a whole, so one differing
// character makes the refusal an ordinary failure.
constexpr const char* kMalwareRefusal =
    "This file has been identified as malware or spam and cannot be downloaded.";

}  // namespace

// The process id in front keeps two processes that share a working folder from writing to the same
// name: process 4120 fetching "abc" uses "4120_abc".
std::string GoogleDrive::GetTempPath(std::string id) {
    return Path_Join(strWorkDir, StrPrintf("%d_%s", static_cast<int>(getpid()), id.c_str()));
}

// Picks one of three ways by the entry's metadata: an online document is exported, an entry of
// size 0 is finished without a content request, and anything else goes through DownloadMedia and
// is verified. The returned entry is the one read at the start, and its times are handed to the
// closing call.
std::unique_ptr<FileInfo> GoogleDrive::GetFile(File_Media& media, std::string id) {
    std::unique_ptr<FileInfo> entry = GetFileInfo(id);
    if (entry->IsDeleted()) THROW_SYSTEM_ERROR_MSG(2, id + " is deleted. ");

    // Declared before the download so that it is destroyed after it: a folder descriptor opened
    // here must outlive the object that was given it. The driver's own descriptor is used when
    // there is one.
    AutoFD opened;
    if (workDirFD.fd < 0) opened.fd = OpenTargetFolder(strWorkDir);
    const int folder = workDirFD.fd >= 0 ? workDirFD.fd : opened.fd;
    const bool bDocument = entry->GetFileType() == FileInfo::OnlineDocument;
    VerifiedDownload download(
        media, folder, id, [this](const std::string& piece) { return GetTempPath(piece); },
        {entry->GetSize(), "MD5", bDocument ? "" : entry->GetHashValue("MD5")});

    // An export is closed without verification, because the expected checksum passed above is
    // empty for a document.
    if (bDocument) {
        LogPrintf("Temp path: %s\n", download.GetPath().c_str());
        const std::string mime = static_cast<GoogleFile&>(*entry).GetExportMime();
        HttpClient client = file_export(id, mime, download);
        const int status = client.GetHttpCode();
        if (status == 200) {
            download.Close(entry->GetCreatedTime(), entry->GetModifiedTime());
            LogPrintf("GetFile Success %s http code %d\n", id.c_str(), status);
            LogPrintf("URL %s\n", client.GetUrl().c_str());
            return entry;
        }
        LogPrintf("GetFile Fail %s http code %d\n", id.c_str(), status);
        LogPrintf("URL %s\n", client.GetUrl().c_str());
        THROW_RUNTIME_ERROR(
            ParseErrorResponse(client, "Download file failed. " + std::to_string(status)));
    }
    if (entry->GetSize() == 0) {
        download.Close(entry->GetCreatedTime(), entry->GetModifiedTime());
        LogPrintf("GetFile Success empty file\n");
        return entry;
    }

    // Returns only after a 200 or 206; every other outcome leaves by exception, so the
    // verification below sees a finished transfer.
    DownloadMedia(id, media, download);
    try {
        download.CloseVerified(entry->GetCreatedTime(), entry->GetModifiedTime(),
                               [&] { fileInfoCache.RemoveFileInfo(id); });
    } catch (const std::system_error& error) {
        // Only a mismatch of the content is looked into; any other system error goes to the caller
        // unchanged.
        if (error.code().value() != kHashMismatch) throw;
        // The entry may come from the cache, read before another client wrote the file: then
        // the bytes are the new content, and the caller must hear of a change, not of a bad
        // transfer.
        std::unique_ptr<FileInfo> now = GetFileInfoUncached(id);
        // Still forgotten: the next try reads the entry again, whatever this read found.
        fileInfoCache.RemoveFileInfo(id);
        // If the cached entry said 10 bytes and the service now says 12, the caller gets code 11,
        // a change. If size and MD5 are both as before, the mismatch came from the transfer and
        // the original error is raised again below.
        if (now->IsDeleted() || now->GetSize() != entry->GetSize() ||
            now->GetHashValue("MD5") != entry->GetHashValue("MD5")) {
            THROW_SYSTEM_ERROR_MSG(11, id + " changed during download. ");
        }
        throw;
    }
    return entry;
}

// Repeats the request until the content has arrived or an error is final. Two cases lead to
// another try: a transfer cut short, which continues from the medium's position, and the malware
// refusal, which starts from the beginning with the acknowledgement set.
void GoogleDrive::DownloadMedia(const std::string& id, File_Media& media,
                                VerifiedDownload& download) {
    // Goes from false to true at most once, which limits the restart after a refusal to one; a
    // second refusal is raised as an error.
    bool bAcknowledge = false;
    LogPrintf("Temp path: %s\n", download.GetPath().c_str());
    for (;;) {
        HttpClient client;
        try {
            client = files_get_media(id, bAcknowledge, download);
        } catch (const HttpException& error) {
            // Curl reports this code when fewer bytes came than were announced. Other transport
            // errors are not resumed here.
            if (error.GetCode() != CURLE_PARTIAL_FILE) throw;
            // The position has to be brought up to date before the next request, which would
            // otherwise not continue where this one broke off. An abort is checked after that and
            // passes the partial-transfer error on.
            media.Update_Pos();
            LogPrintf("Restart Download From Range %ld\n", static_cast<long>(media.Get_Pos()));
            if (media.IsAbort()) throw;
            continue;
        }
        const int status = client.GetHttpCode();
        if (status == 200 || status == 206) {
            LogPrintf("GetFile Success %s http code %d\n", id.c_str(), status);
            LogPrintf("URL %s\n", client.GetUrl().c_str());
            return;
        }
        LogPrintf("GetFile Fail %s http code %d\n", id.c_str(), status);
        LogPrintf("URL %s\n", client.GetUrl().c_str());
        const std::string message =
            ParseErrorResponse(client, "Download file failed. " + std::to_string(status));
        // The acknowledgement is sent only when the driver's setting allows it and the service has
        // first refused without it.
        if (!bAcknowledge && bAcknowledgeAbuse && message == kMalwareRefusal) {
            LogPrintf("bSetAcknowledgeAbuse\n");
            bAcknowledge = true;
            LogPrintf("Reset fmFile\n");
            download.Restart();
            continue;
        }
        THROW_RUNTIME_ERROR(message);
    }
}

// Both callbacks hold the download by reference, so they are valid only during Send. Attach
// prepares a request before it goes out, and Finish takes the client once it is done.
HttpClient GoogleDrive::files_get_media(const std::string& id, bool acknowledgeAbuse,
                                        VerifiedDownload& download) {
    // The download may look at each request only while it is here.
    return Send(
        str_base_url + FileUrl(id) +
            "?alt=media&acknowledgeAbuse=" + (acknowledgeAbuse ? "true" : "false"),
        [&](HttpClient& client) { download.Attach(client); },
        [&](HttpClient& client) { download.Finish(client); });
}

HttpClient GoogleDrive::file_export(const std::string& id, const std::string& mimeType,
                                    VerifiedDownload& download) {
    return Send(
        str_base_url + FileUrl(id) + "/export",
        [&](HttpClient& client) {
            client.AddQueryString("mimeType", mimeType);
            download.Attach(client);
        },
        [&](HttpClient& client) { download.Finish(client); });
}
