// The download of a Dropbox file, through the verified download of lib/net: the content goes
// into a file of its own in the work folder, resumes with a range after a transport failure
// as long as the entry's revision holds, and is handed back only when it holds exactly the
// entry's size and content hash. Tries go on while the network fails; the waits between them
// are slept a second at a time, so that a stopping task or process is not held up.

#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strprintf.h"
#include "base/throw.h"
#include "dropbox/dropbox.h"
#include "dropbox/dropbox_file.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"
#include "net/verified_download.h"

namespace {

// The exponent of the longest wait: 2^5 = 32 s.
constexpr int kMaxWaitExponent = 5;
constexpr const char* kNotFound = "path/not_found";

void EndIfStopping(Dropbox& drive, File_Media& media) {
    if (drive.IsExiting() || media.IsAbort()) THROW_RUNTIME_ERROR("Program is exiting.");
}

// One request for the content from the medium's mark on; a refusal raises.
void Receive(Dropbox& drive, VerifiedDownload& download, const Json& arg, const std::string& id) {
    HttpClient client = drive.content_request("files/download", arg, [&](HttpClient& request) {
        download.Attach(request);
        request.Perform();
        download.Finish(request);
    });
    const int status = client.GetHttpCode();
    LogPrintf("GetFile %s http code %d\n", id.c_str(), status);
    if (status == 200 || status == 206) return;
    // The refusal's body never reached the file: the verified download kept it as the
    // response text.
    const std::string& reply = client.GetStringResponse();
    const std::string message =
        drive.GetErrorMsgFromResponse(reply, "Download file failed. " + std::to_string(status));
    if (status == 409 && Dropbox::HasErrorTag(reply, kNotFound)) THROW_SYSTEM_ERROR_MSG(2, message);
    THROW_RUNTIME_ERROR(message);
}

}  // namespace

std::string Dropbox::GetTempPath(std::string key) {
    return Path_Join(strWorkFolder, StrPrintf("%d_%d_%d_%s", static_cast<int>(getpid()),
                                              static_cast<int>(syscall(SYS_gettid)),
                                              static_cast<int>(ClockTime()), key.c_str()));
}

std::unique_ptr<FileInfo> Dropbox::GetFile(File_Media& media, std::string id) {
    std::string savedRev;
    int tries = 0;
    int64_t furthest = -1;
    AutoFD opened;
    std::optional<VerifiedDownload> download;
    Json arg;
    arg.AddObject("path", Json(id));
    for (;;) {
        EndIfStopping(*this, media);
        try {
            std::unique_ptr<FileInfo> entry = GetFileInfo(id);
            if (entry->IsDeleted()) THROW_SYSTEM_ERROR_MSG(2, id + " is deleted. ");
            auto& file = static_cast<DropboxFile&>(*entry);
            if (!download) {
                savedRev = file.GetRev();
                const std::string key = HttpClient::Encode(
                    file.GetDropboxID().empty() ? file.GetHashValue(DefaultHashType())
                                                : file.GetDropboxID());
                if (workDirFD.fd < 0) opened.fd = OpenTargetFolder(strWorkFolder);
                download.emplace(
                    media, workDirFD.fd >= 0 ? workDirFD.fd : opened.fd, id,
                    [this, &key](const std::string&) { return GetTempPath(key); },
                    VerifiedDownload::Expected{file.GetSize(), file.GetHashType(),
                                               file.GetHashValue(file.GetHashType())});
                LogPrintf("Temp path: %s\n", download->GetPath().c_str());
            } else if (file.GetRev() != savedRev) {
                THROW_SYSTEM_ERROR_MSG(11, "resume failed,  ETAG is changed.");
            }
            if (file.GetSize() == 0) {
                download->Close(file.GetCreatedTime(), file.GetModifiedTime());
                LogPrintf("GetFile Success empty file %s\n", id.c_str());
                return entry;
            }

            if (furthest < media.Get_Pos()) {
                furthest = media.Get_Pos();
                tries = 0;
            }
            // A try that failed only in the lookup after the transfer already holds every
            // byte: a range past the end would be refused.
            if (media.Get_Pos() < file.GetSize()) {
                if (media.Get_Pos() > 0) {
                    LogPrintf("GetFile %s resumes at %ld\n", id.c_str(),
                              static_cast<long>(media.Get_Pos()));
                }
                Receive(*this, *download, arg, id);
            }
            std::unique_ptr<FileInfo> after = GetFileInfo(id);
            if (static_cast<DropboxFile&>(*after).GetRev() != savedRev) {
                THROW_SYSTEM_ERROR_MSG(11, "ETAG is changed.");
            }
            download->CloseVerified(file.GetCreatedTime(), file.GetModifiedTime(), nullptr);
            return entry;
        } catch (const HttpException& error) {
            if (media.IsAbort()) throw;
            const int seconds = 1 << tries;
            LogPrintf("GetFile %s transfer failed: %s; waiting %ds\n", id.c_str(), error.what(),
                      seconds);
            for (int slept = 0; slept < seconds; ++slept) {
                EndIfStopping(*this, media);
                ClockSleepSeconds(1);
            }
            if (tries < kMaxWaitExponent) ++tries;
            // The bytes that arrived before the failure are kept.
            if (download) media.Update_Pos();
        }
    }
}
