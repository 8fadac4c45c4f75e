// Downloads and uploads of the Yandex driver. A download goes through the verified download
// of lib/net: its own exclusively created file in the working folder, resumed with a range
// after a transport failure while the entry's revision holds, and handed back only when it
// holds exactly the entry's size and MD5. An upload asks for an upload address and sends the
// whole file there in one PUT. Both addresses authorise whoever holds them, so the log names
// the entry's path instead.

#include <optional>

#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"
#include "net/verified_download.h"
#include "storage/text_name.h"
#include "yandex/yandex.h"
#include "yandex/yandex_file.h"

namespace {

// Consecutive transport failures without progress that are waited out: 1, 2, 4, 8, 16 s.
constexpr int kMaxBackOffs = 5;
constexpr long kUploadLowSpeedSeconds = 1200;
// A refused upload by the reply's error name: a full disk is kNoSpace; on a 409 a taken
// name is 17, so that the engine looks at what holds it, and a missing folder
// ("DiskPathDoesntExistsError") and any other conflict are 2. Returns for any other reply.
void ThrowUploadRefusal(int status, const std::string& body, const std::string& prefix,
                        const std::string& path, const std::string& message) {
    const int code = Yandex::CodeOfError(status, body);
    if (code == kNoSpace) THROW_SYSTEM_ERROR_MSG(kNoSpace, "not enough space");
    if (status != 409) return;
    THROW_SYSTEM_ERROR_MSG(code == 17 ? 17 : 2, prefix + " 409 '" + path + "'." + message);
}

}  // namespace

std::unique_ptr<FileInfo> Yandex::GetFile(File_Media& media, std::string id) {
    std::string savedRev;
    int tries = 0;
    int64_t lastPos = -1;
    AutoFD folder;
    std::optional<VerifiedDownload> download;
    for (;;) {
        if (media.IsAbort()) THROW_RUNTIME_ERROR("get file error");
        if (IsExiting()) THROW_RUNTIME_ERROR("Program is exiting.");
        try {
            std::unique_ptr<FileInfo> entry = GetFileInfo(id);
            if (entry->IsDeleted()) THROW_SYSTEM_ERROR_MSG(2, id + " is deleted. ");
            auto& file = static_cast<YandexFile&>(*entry);
            if (!download) {
                savedRev = file.GetRev();
                const std::string key = HttpClient::Encode(
                    file.GetResourceID().empty() ? file.GetHashValue(DefaultHashType())
                                                 : file.GetResourceID());
                if (workDirFD.fd < 0) folder.fd = OpenTargetFolder(strTempPath);
                download.emplace(
                    media, workDirFD.fd >= 0 ? workDirFD.fd : folder.fd, id,
                    [this, &key](const std::string&) { return GetTempPath(key); },
                    VerifiedDownload::Expected{file.GetSize(), file.GetHashType(),
                                               file.GetHashValue(file.GetHashType())});
                LogPrintf("Temp path: %s\n", download->GetPath().c_str());
            } else if (file.GetRev() != savedRev) {
                THROW_SYSTEM_ERROR_MSG(11, "resume failed,  ETAG is changed.");
            }
            if (file.GetSize() == 0) {
                download->Close(file.GetCreatedTime(), file.GetModifiedTime());
                LogPrintf("GetFile Success empty file\n");
                return entry;
            }
            if (lastPos < media.Get_Pos()) {
                tries = 0;
                lastPos = media.Get_Pos();
            }
            int status = 206;
            // A try that failed only in the lookup after the transfer already holds every
            // byte: a range past the end would be refused.
            if (media.Get_Pos() < file.GetSize()) {
                if (media.Get_Pos() > 0) {
                    LogPrintf("Resume from %ld\n", static_cast<long>(media.Get_Pos()));
                }
                HttpClient client = Send([&] {
                    HttpClient request(file.GetFileLink());
                    request.SetLoggedUrl("download of " + id);
                    request.SetFollowLocation(true);
                    download->Attach(request);
                    request.Perform();
                    download->Finish(request);
                    return request;
                });
                status = client.GetHttpCode();
                if (status != 200 && status != 206) {
                    // The refusal's body never reached the file: the verified download kept it
                    // as the response text.
                    const std::string& body = client.GetStringResponse();
                    LogPrintf("GetFile Fail %s http code %d\n", id.c_str(), status);
                    THROW_RUNTIME_ERROR(GetErrorMsgFromResponse(
                        body, "Download file failed. " + std::to_string(status)));
                }
            }
            std::unique_ptr<FileInfo> after = GetFileInfo(id);
            if (after->IsDeleted() || static_cast<YandexFile&>(*after).GetRev() != savedRev) {
                THROW_SYSTEM_ERROR_MSG(11, "ETAG is changed.");
            }
            download->CloseVerified(file.GetCreatedTime(), file.GetModifiedTime(), nullptr);
            LogPrintf("GetFile Success %s http code %d\n", id.c_str(), status);
            return entry;
        } catch (const HttpException& error) {
            if (tries >= kMaxBackOffs || media.IsAbort()) throw;
            const int seconds = 1 << tries;
            LogPrintf("GetFile %s transfer failed: %s; waiting %ds\n", id.c_str(), error.what(),
                      seconds);
            SleepOrStop(seconds, &media);
            ++tries;
            // The bytes that arrived before the failure are kept.
            if (download) media.Update_Pos();
        }
    }
}

std::unique_ptr<FileInfo> Yandex::PutFile(File_Media& media, std::string name,
                                          std::string parentID) {
    RequireTextName(name);
    return Upload(media, Path_Join(parentID, name), false);
}

std::unique_ptr<FileInfo> Yandex::UpdateFile(File_Media& media, std::string id,
                                             std::string seenVersion) {
    return Upload(media, id, true, seenVersion);
}

std::unique_ptr<FileInfo> Yandex::Upload(File_Media& media, std::string path, bool overwrite,
                                         const std::string& seenVersion) {
    const int64_t limit = i64MaxFileSize.load();
    if (media.Get_Size() > limit) {
        THROW_RUNTIME_ERROR("The uploaded file is too large (" + std::to_string(media.Get_Leng()) +
                            " bytes). " + "Maximum allowed size is " + std::to_string(limit) +
                            " bytes.");
    }
    HttpClient address = SendApi([&](const std::string& token) {
        HttpClient request = apiRequest("/resources/upload", token);
        request.AddQueryString("path", path);
        request.AddQueryString("overwrite", overwrite ? "true" : "false");
        request.Perform();
        return request;
    });
    const int addressStatus = address.GetHttpCode();
    const std::string addressBody = address.GetStringResponse();
    Json href(nullptr);
    try {
        Json reply = Json::ParseString(addressBody);
        if (reply.GetType() == Json::Object) href = reply["href"];
    } catch (const std::runtime_error&) {
        // A reply that is not JSON (a proxy's page) is reported by its text below.
    }
    if (!href) {
        const std::string message = GetErrorMsgFromResponse(
            addressBody, "Upload get URL failed. " + std::to_string(addressStatus));
        ThrowUploadRefusal(addressStatus, addressBody, "upload url", path, message);
        THROW_RUNTIME_ERROR(message);
    }

    // After the address: that request may take long, and the PUT replaces whatever is there.
    if (!seenVersion.empty()) CheckUnchanged(path, seenVersion, "Upload");

    LogPrintf("upload Size %ld\n", static_cast<long>(media.Get_Size()));
    // A try sent again after a throttling reply sends the whole file again: the medium counts
    // down what it may still send, so it gets its length back before it is rewound.
    const int64_t length = media.Get_Leng();
    HttpClient upload = Send([&] {
        HttpClient request(href.ToString());
        request.SetLoggedUrl("upload of " + path);
        media.Set_Leng(length);
        request.SetUpload(media);
        request.AddHeader("Content-Length", std::to_string(media.Get_Size()));
        request.SetHttpMethod("PUT");
        request.AddHeader("Connection", "close");
        request.SetLowSpeedLimit(1, kUploadLowSpeedSeconds);
        request.Perform();
        return request;
    });
    const int status = upload.GetHttpCode();
    LogPrintf("Upload finish %d\n", status);
    if (status != 201 && status != 202) {
        const std::string& body = upload.GetStringResponse();
        const std::string message =
            GetErrorMsgFromResponse(body, "Upload file failed. " + std::to_string(status));
        ThrowUploadRefusal(status, body, "upload", path, message);
        THROW_RUNTIME_ERROR(message);
    }
    return WrittenEntry(path, "Upload");
}
