// The download of the Lumora driver, on the verified download of lib/net: each download has
// its own exclusively created file in the working folder, named after "<pid>_<uid>", that is
// never reopened by name. A try that fails in transport is resumed with a range at the bytes
// held while the entry's version holds; only a reply that continues the file at those bytes
// (206 at the mark) appends to it, a 200 starts it again, and an error reply's body never
// reaches it. The file is handed back only when it holds exactly the entry's size and MD5.

#include <unistd.h>

#include <optional>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/strprintf.h"
#include "base/throw.h"
#include "lumora/lumora.h"
#include "lumora/lumora_file.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"
#include "net/verified_download.h"

namespace {

// Consecutive transport failures without progress that are waited out: 1, 2, 4, 8, 16 s.
constexpr int kMaxWaitExponent = 4;

}  // namespace

std::string Lumora::GetTempPath(std::string key) {
    return Path_Join(strTempPath, StrPrintf("%d_%s", static_cast<int>(getpid()), key.c_str()));
}

std::string Lumora::GetErrorMsgFromResponse(std::string strResponse, std::string strDefaultMsg) {
    try {
        Json reply;
        reply.Parse(strResponse);
        Json error = reply["error"];
        if (error && error["message"] && error["code"] &&
            error["code"].ToString() != "UnknownError") {
            return error["message"].ToString();
        }
    } catch (const std::exception&) {
        // Not the device's error object: the caller's text stands.
    }
    return strDefaultMsg;
}

std::unique_ptr<FileInfo> Lumora::GetFile(File_Media& media, std::string id) {
    int version = -1;
    int retry = 0;
    int64_t furthest = -1;
    AutoFD folder;
    std::optional<VerifiedDownload> download;
    for (;;) {
        try {
            std::unique_ptr<FileInfo> entry = GetFileInfo(id);
            if (entry->IsDeleted()) THROW_SYSTEM_ERROR_MSG(2, id + " is deleted. ");
            auto& file = static_cast<LumoraFile&>(*entry);
            if (!download) {
                version = file.GetRevision();
                if (workDirFD.fd < 0) folder.fd = OpenTargetFolder(strTempPath);
                download.emplace(
                    media, workDirFD.fd >= 0 ? workDirFD.fd : folder.fd, id,
                    [this](const std::string& key) { return GetTempPath(HttpClient::Encode(key)); },
                    VerifiedDownload::Expected{file.GetSize(), file.GetHashType(),
                                               file.GetHashValue(file.GetHashType())});
                LogPrintf("Temp path: %s\n", download->GetPath().c_str());
            } else if (file.GetRevision() != version) {
                THROW_SYSTEM_ERROR_MSG(11, "resume failed,  ETAG is changed.");
            }
            if (file.GetSize() == 0) {
                download->Close(file.GetCreatedTime(), file.GetModifiedTime());
                LogPrintf("GetFile Success empty file\n");
                return entry;
            }
            const int64_t position = media.Get_Pos();
            if (position > furthest) {
                retry = 0;
                furthest = position;
            }
            int status = 206;
            // A try whose transfer brought every byte but failed after: a range past the end
            // would be refused.
            if (position < file.GetSize()) {
                HttpClient client = GetCGIClient();
                client.AddQueryString("act", "download");
                client.AddQueryString("uid", id);
                client.AddQueryString("recycle_bin", "false");
                client.AddQueryString("version", std::to_string(version));
                if (position > 0) LogPrintf("Resume from %ld\n", static_cast<long>(position));
                download->Attach(client);
                // Directly: a failure here has the address checked by the next lookup.
                Perform(client);
                download->Finish(client);
                status = client.GetHttpCode();
                if (status != 200 && status != 206) {
                    // The verified download kept the refusal's body as the response text.
                    LogPrintf("GetFile Fail %s http code %d\n", id.c_str(), status);
                    THROW_RUNTIME_ERROR(
                        GetErrorMsgFromResponse(client.GetStringResponse(),
                                                "Download file failed. " + std::to_string(status)));
                }
            }
            download->CloseVerified(file.GetCreatedTime(), file.GetModifiedTime(), nullptr);
            LogPrintf("GetFile Success %s http code %d\n", id.c_str(), status);
            return entry;
        } catch (const HttpException& error) {
            if (retry > kMaxWaitExponent || media.IsAbort()) throw;
            const int seconds = 1 << retry;
            LogPrintf("GetFile %s transfer failed: %s; waiting %ds\n", id.c_str(),
                      Redact_Secrets(error.what()).c_str(), seconds);
            for (int slept = 0; slept < seconds; ++slept) {
                if (media.IsAbort()) throw;
                ClockSleepSeconds(1);
            }
            ++retry;
            // The bytes that arrived before the failure are kept.
            if (download) media.Update_Pos();
        }
    }
}
