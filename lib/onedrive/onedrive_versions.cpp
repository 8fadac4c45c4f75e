// The time fix after an upload, and on business drives the removal of the extra version
// that an upload followed by that fix leaves behind.

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"
#include "base/timetext.h"
#include "onedrive/onedrive.h"

namespace {

constexpr int kDeleteTries = 5;

long VersionTime(Json& versions, int index) {
    return StringtoTime(versions.GetArrayIndex(index).Get("lastModifiedDateTime").ToString());
}

}  // namespace

HttpClient OneDrive::files_update(std::string id, std::string body) {
    const std::string url = get_url_of_id(id);
    return PerformAndRetry([&](HttpClient& client) {
        Prepare(client, url);
        client.SetHttpMethod("PATCH");
        client.AddHeader("Content-Type", "application/json");
        client.SetPostData(body);
        client.Perform();
    });
}

std::unique_ptr<FileInfo> OneDrive::UpdateFileTime(std::string id, long created, long modified) {
    Json times;
    times.AddObject("createdDateTime", Json(TimeToString(created)));
    times.AddObject("lastModifiedDateTime", Json(TimeToString(modified)));
    Json body;
    body.AddObject("fileSystemInfo", times);
    const std::string text = body.ToJsonString(false);
    HttpClient client = files_update(id, text);
    const int status = client.GetHttpCode();
    const std::string& reply = client.GetStringResponse();
    if (status == 200) return CacheWritten(Json().Parse(reply));
    LogPrintf("UpdateFileTime %d %s %s\n", status, Redact_Secrets(reply).c_str(), text.c_str());
    THROW_RUNTIME_ERROR(
        GetErrorMsgFromResponse(reply, "Update file info failed. " + std::to_string(status)));
}

HttpClient OneDrive::list_versions(std::string id) {
    return get(get_url_of_id(id) + "/versions");
}

HttpClient OneDrive::delete_versions(std::string id, std::string versionID) {
    const std::string url = get_url_of_id(id) + "/versions/" + HttpClient::EncodeSegment(versionID);
    return PerformAndRetry([&](HttpClient& client) {
        Prepare(client, url);
        client.SetHttpMethod("DELETE");
        client.Perform();
    });
}

void OneDrive::DeleteDupVersion(std::string id, long localModified, long uploadedModified) {
    HttpClient listed = list_versions(id);
    const int status = listed.GetHttpCode();
    if (status != 200) {
        LogPrintf("list_versions %d %s\n", status,
                  Redact_Secrets(listed.GetStringResponse()).c_str());
        THROW_RUNTIME_ERROR(GetErrorMsgFromResponse(
            listed.GetStringResponse(), "List versions failed. " + std::to_string(status)));
    }
    Json versions = Json().Parse(listed.GetStringResponse()).Get("value");
    for (int i = 0; i + 1 < versions.GetArraySize(); ++i) {
        if (VersionTime(versions, i) != localModified) continue;
        if (std::labs(uploadedModified - VersionTime(versions, i + 1)) > 1) continue;
        const std::string versionID = versions.GetArrayIndex(i + 1).Get("id").ToString();
        LogPrintf("Deleting version %s of %s\n", versionID.c_str(), id.c_str());
        for (int tries = 0; tries < kDeleteTries; ++tries) {
            try {
                HttpClient deleted = delete_versions(id, versionID);
                if (deleted.GetHttpCode() == 204) return;
                LogPrintf("delete_versions %d %s\n", deleted.GetHttpCode(),
                          Redact_Secrets(deleted.GetStringResponse()).c_str());
                THROW_RUNTIME_ERROR("delete_versions code " +
                                    std::to_string(deleted.GetHttpCode()));
            } catch (const std::system_error& error) {
                LogPrintf("delete_versions try %d: %s\n", tries + 1, error.what());
            }
        }
        return;
    }
    LogPrintf("No duplicate version of %s\n", id.c_str());
}
