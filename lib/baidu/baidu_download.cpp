// The download of a file through its download link, on the verified download of lib/net: the
// content goes into a file of its own in the work folder, a cut is resumed from the bytes
// already there, and the file is handed back only when it holds exactly the entry's size.
// The service promises no digest of the content, so the size is all there is to check.

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "baidu/baidu_drive.h"
#include "baidu/baidu_file.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/strprintf.h"
#include "base/throw.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"
#include "net/verified_download.h"

namespace {

// Tries in a row that write nothing before the download gives up.
constexpr int kMaxTries = 5;
// The service serves download links only to clients that name themselves so.
constexpr const char* kDownloadAgent = "pan.baidu.com";

}  // namespace

bool BaiduDrive::IsFsId(const std::string& fsid) {
    return !fsid.empty() &&
           std::all_of(fsid.begin(), fsid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string BaiduDrive::GetTempPath(std::string fsid) {
    if (!IsFsId(fsid)) THROW_RUNTIME_ERROR("Not a file id: " + fsid);
    return Path_Join(strWorkFolder, StrPrintf("%d_%s", static_cast<int>(getpid()), fsid.c_str()));
}

std::unique_ptr<FileInfo> BaiduDrive::GetFile(File_Media& media, std::string id) {
    std::unique_ptr<FileInfo> entry = GetFileInfo(id);
    if (entry->IsDeleted()) THROW_SYSTEM_ERROR_MSG(2, id + " is deleted. ");
    const std::string fsid = static_cast<BaiduFile&>(*entry).GetFSID();
    const int64_t size = entry->GetSize();
    // Refused before the file is made or the link asked for.
    GetTempPath(fsid);

    AutoFD opened;
    if (workDirFD.fd < 0) opened.fd = OpenTargetFolder(strWorkFolder);
    VerifiedDownload download(
        media, workDirFD.fd >= 0 ? workDirFD.fd : opened.fd, fsid,
        [this](const std::string& name) { return GetTempPath(name); },
        VerifiedDownload::Expected{size, "", ""});
    LogPrintf("Temp path: %s\n", download.GetPath().c_str());
    if (size == 0) {
        download.Close(entry->GetCreatedTime(), entry->GetModifiedTime());
        return entry;
    }

    int status = 0;
    for (int tries = 0; tries < kMaxTries;) {
        if (media.IsAbort() || IsExiting()) THROW_RUNTIME_ERROR("Program is exiting.");
        try {
            HttpClient link = files_get(fsid);
            Json reply = JsonOf(link, "GetFile");
            if (reply.Get("errno").ToInt() != 0) {
                LogPrintf("GetFile %s\n", Redact_Secrets(reply.ToJsonString(false)).c_str());
                THROW_RUNTIME_ERROR("GetFile: " + ParseErrorResponse(reply));
            }
            Json list = reply.Get("list");
            if (list.GetArraySize() == 0) THROW_SYSTEM_ERROR_MSG(2, "files_get ArraySize==0");
            const std::string dlink = list.GetArrayIndex(0).Get("dlink").ToString();
            HttpClient client = Send("", [&](const std::string& token) {
                HttpClient request(dlink);
                request.AddQueryString("access_token", token);
                request.AddHeader("User-Agent", kDownloadAgent);
                request.SetFollowLocation(true);
                // The download may look at each request only while it is here.
                download.Attach(request);
                request.Perform();
                download.Finish(request);
                return request;
            });
            status = client.GetHttpCode();
            if (status != 200 && status != 206) {
                THROW_RUNTIME_ERROR(GetErrorMsgFromResponse(
                    client.GetStringResponse(), "Download file failed. " + std::to_string(status)));
            }
            break;
        } catch (const HttpException& error) {
            // An abort or a stop that cut the transfer ends the call with that failure.
            if (media.IsAbort() || IsExiting()) throw;
            LogPrintf("GetFile %s try %d failed: %s\n", id.c_str(), tries + 1,
                      Redact_Secrets(error.what()).c_str());
            const int64_t mark = media.Get_Pos();
            media.Update_Pos();
            // A try that brought bytes starts the count again.
            if (media.Get_Pos() != mark) tries = 0;
            const int seconds = 1 << tries;
            for (int slept = 0; slept < seconds; ++slept) {
                if (media.IsAbort() || IsExiting()) THROW_RUNTIME_ERROR("Program is exiting.");
                ClockSleepSeconds(1);
            }
            ++tries;
        }
    }
    if (status != 200 && status != 206) {
        THROW_RUNTIME_ERROR("Download file failed. " + std::to_string(status));
    }
    try {
        download.CloseVerified(entry->GetCreatedTime(), entry->GetModifiedTime(), nullptr);
    } catch (const std::system_error& error) {
        if (error.code() != std::error_code(kHashMismatch, std::system_category())) throw;
        THROW_SYSTEM_ERROR_MSG(kHashMismatch, "Download file failed. Size not match " +
                                                  std::to_string(media.TargetSize()) + " / " +
                                                  std::to_string(size));
    }
    return entry;
}
