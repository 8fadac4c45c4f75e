// The download of a file item, through the verified download of lib/net: the content goes
// into a file of its own in the work folder, resumes after a cut as long as the item's eTag
// holds, and is handed back only when it holds exactly the item's size and hash.

#include <unistd.h>

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strprintf.h"
#include "base/throw.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"
#include "net/throttle.h"
#include "net/verified_download.h"
#include "onedrive/onedrive.h"
#include "onedrive/onedrive_file.h"

namespace {

// Back-offs since the download last advanced, after which a transport failure is raised.
// Throttling replies are waited out apart from them, as the service asks.
constexpr int kMaxBackOffs = 5;

// Waits 2^tries seconds between attempts, a second at a time, so that a stop or an abort is
// seen at once.
void BackOff(OneDrive& drive, File_Media& media, const std::string& id, int tries) {
    const int seconds = 1 << tries;
    LogPrintf("GetFile %s retry %d after %ds\n", id.c_str(), tries, seconds);
    for (int i = 0; i < seconds; ++i) {
        if (drive.IsExiting() || media.IsAbort()) THROW_RUNTIME_ERROR("Program is exiting.");
        ClockSleepSeconds(1);
    }
}

}  // namespace

std::string OneDrive::GetTempPath(std::string id) {
    return Path_Join(strWorkFolder, StrPrintf("%d_%s", static_cast<int>(getpid()), id.c_str()));
}

std::unique_ptr<FileInfo> OneDrive::GetFile(File_Media& media, std::string id) {
    std::string savedETag;
    int tries = 0;
    int64_t furthest = -1;
    AutoFD opened;
    std::optional<VerifiedDownload> download;
    auto aborted = [&media] { return media.IsAbort(); };
    // The item's record as cached, else read with the transfer's abort watched.
    auto read = [&]() -> std::unique_ptr<FileInfo> {
        Json cached(nullptr);
        if (fileInfoCache.Get(id, cached)) return std::make_unique<OneDriveFile>(cached);
        return FetchFileInfo(id, aborted);
    };
    Throttle throttle([this] { credential.TriggerAPIQueriesLimit(); }, pRunningFlag, aborted);
    for (;;) {
        if (media.IsAbort()) THROW_RUNTIME_ERROR("get file error");
        try {
            std::unique_ptr<FileInfo> entry = read();
            if (entry->IsDeleted()) THROW_SYSTEM_ERROR_MSG(2, id + " is deleted. ");
            auto& item = static_cast<OneDriveFile&>(*entry);
            if (savedETag.empty()) {
                savedETag = item.GetETag();
                if (download) {
                    // Without an eTag nothing tells that the bytes held are of this content.
                    download->Restart();
                } else {
                    if (workDirFD.fd < 0) opened.fd = OpenTargetFolder(strWorkFolder);
                    const std::string type = item.GetHashType();
                    download.emplace(
                        media, workDirFD.fd >= 0 ? workDirFD.fd : opened.fd, id,
                        [this](const std::string& safeId) { return GetTempPath(safeId); },
                        VerifiedDownload::Expected{item.GetSize(), type, item.GetHashValue(type)});
                    LogPrintf("Temp path: %s\n", download->GetPath().c_str());
                }
            } else if (item.GetETag() != savedETag) {
                THROW_SYSTEM_ERROR_MSG(11, "resume failed,  ETAG is changed.");
            }
            if (item.GetSize() == 0) {
                download->Close(item.GetCreatedTime(), item.GetModifiedTime());
                LogPrintf("GetFile Success empty file %s\n", id.c_str());
                return entry;
            }

            credential.GetAPIQueries([&] { return IsExiting() || media.IsAbort(); });
            // The address lets whoever holds it read the file: the log names the item.
            HttpClient client(item.GetDownloadURL());
            client.SetLoggedUrl("content of " + id);
            download->Attach(client);
            if (furthest < media.Get_Pos()) {
                tries = 0;
                furthest = media.Get_Pos();
            }
            client.Perform();
            download->Finish(client);

            const int status = client.GetHttpCode();
            LogPrintf("GetFile %s http code %d\n", id.c_str(), status);
            if (status == 200 || status == 206) {
                std::unique_ptr<FileInfo> after = read();
                if (static_cast<OneDriveFile&>(*after).GetETag() != savedETag) {
                    THROW_SYSTEM_ERROR_MSG(11, "ETAG is changed.");
                }
                download->CloseVerified(item.GetCreatedTime(), item.GetModifiedTime(),
                                        [&] { fileInfoCache.RemoveFileInfo(id); });
                return entry;
            }
            if (!throttle.WaitOut(client)) {
                THROW_RUNTIME_ERROR(GetErrorMsgFromResponse(
                    client.GetStringResponse(), "Download file failed. " + std::to_string(status)));
            }
        } catch (const HttpException& error) {
            if (tries >= kMaxBackOffs) throw;
            LogPrintf("GetFile %s transfer failed: %s\n", id.c_str(), error.what());
            BackOff(*this, media, id, tries);
            // The bytes that arrived before the failure are kept.
            if (download) media.Update_Pos();
            ++tries;
        }
    }
}
