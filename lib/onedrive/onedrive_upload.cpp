// Uploads of the OneDrive driver: an empty file in one request, every other file through an
// upload session in fragments, each fragment tried again after a growing wait. The session's
// address authorises whoever holds it, so it carries no token and never reaches the log.
// An update given the version it read sends that version as "If-Match" where the service
// takes one (the single request and the opening of a session) and reads the item again
// before the last fragment, which commits the content without a condition of its own.

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"
#include "base/timetext.h"
#include "net/file_media.h"
#include "net/throttle.h"
#include "onedrive/onedrive.h"
#include "onedrive/onedrive_file.h"
#include "storage/text_name.h"

namespace {

// A pass counter above this ends the session instead of waiting for another pass.
constexpr int kMaxWaitingPass = 4;
constexpr int kTimeFixTries = 6;
constexpr int kCleanUpTries = 3;
// What the log names an upload session's requests by.
constexpr const char* kSessionInLog = "(upload session)";

std::string Failed(const std::string& reply, int status) {
    return OneDrive::GetErrorMsgFromResponse(reply,
                                             "Upload file failed. " + std::to_string(status));
}

// What a refused condition raises: the service's 412 for a tag the item no longer has.
[[noreturn]] void RaiseChanged(const std::string& reply) {
    THROW_SYSTEM_ERROR_MSG(kChangedSinceRead,
                           OneDrive::GetErrorMsgFromResponse(reply, "The item has changed."));
}

// The opening request's refusal (the single request, or the opening of a session): a place
// that is gone, else the service's cause.
[[noreturn]] void RaiseOpenError(HttpClient& client, const char* what, bool conditional) {
    if (OneDrive::GetErrorCodeFromResponse(client.GetStringResponse()) == "itemNotFound") {
        THROW_SYSTEM_ERROR_MSG(2, "itemNotFound");
    }
    OneDrive::RaiseWriteError(client, what, conditional);
}

// Fresh sessions opened after the service forgot the one in use, before the upload fails.
constexpr int kMaxSessionRestarts = 3;

// The start of the first of "nextExpectedRanges" ("start-" or "start-end"), or -1 when
// there is none to read or it lies outside the file: a hostile or broken reply must not move
// the window past the end.
int64_t NextExpectedStart(HttpClient& state, int64_t size) {
    const std::string first =
        state.GetJsonResponse().Get("nextExpectedRanges").GetArrayIndex(0).ToString();
    if (first.empty() || first[0] < '0' || first[0] > '9') return -1;
    char* end = nullptr;
    errno = 0;
    const long long start = strtoll(first.c_str(), &end, 10);
    if (errno != 0 || (*end != '\0' && *end != '-') || start >= size) return -1;
    return start;
}

}  // namespace

std::unique_ptr<FileInfo> OneDrive::PutFile(File_Media& media, std::string name,
                                            std::string parentID) {
    LogPrintf("PutFile %s in %s\n", name.c_str(), parentID.c_str());
    RequireTextName(name);
    return upload(media, get_url_of_id(parentID) + ":/" + HttpClient::Encode(name) + ":", "fail");
}

std::unique_ptr<FileInfo> OneDrive::UpdateFile(File_Media& media, std::string id,
                                               std::string seenVersion) {
    LogPrintf("UpdateFile %s\n", id.c_str());
    return upload(media, get_url_of_id(id), "replace", {id, seenVersion});
}

std::unique_ptr<FileInfo> OneDrive::upload(File_Media& media, std::string url,
                                           std::string conflictBehavior,
                                           const UploadCondition& condition) {
    const int64_t size = media.Get_Size();
    HttpClient client =
        size > 0 ? upload_large(url + "/createUploadSession", media, conflictBehavior, condition)
                 : upload_small(url + "/content", media, conflictBehavior, condition.seenVersion);
    const int status = client.GetHttpCode();
    const std::string& reply = client.GetStringResponse();
    if (status != 201 && status != 200) {
        if (status == 412 && !condition.seenVersion.empty()) RaiseChanged(reply);
        RaiseOpenError(client, "Upload file failed.", !condition.seenVersion.empty());
    }
    Json item;
    item.Parse(reply);
    OneDriveFile uploaded(item);
    std::unique_ptr<FileInfo> result = CacheWritten(item);
    if (result->GetModifiedTime() == media.GetModifiedTime()) return result;

    LogPrintf("File modifiedtime %ld %ld.\n", static_cast<long>(uploaded.GetModifiedTime()),
              static_cast<long>(media.GetModifiedTime()));
    for (int i = 0; i < kTimeFixTries && !media.IsAbort(); ++i) {
        try {
            result =
                UpdateFileTime(uploaded.GetID(), media.GetCreatedTime(), media.GetModifiedTime());
            break;
        } catch (const std::runtime_error& error) {
            LogPrintf("UpdateFileTime %s try %d: %s\n", uploaded.GetID().c_str(), i + 1,
                      error.what());
        }
    }

    if (!bIsBusiness || size <= 0) return result;
    for (int j = 0; j < kCleanUpTries && !IsExiting(); ++j) {
        try {
            DeleteDupVersion(uploaded.GetID(), media.GetModifiedTime(), uploaded.GetModifiedTime());
            break;
        } catch (const std::system_error& error) {
            const int seconds = 1 << j;
            LogPrintf("DeleteDupVersion %s try %d: %s, waiting %ds\n", uploaded.GetID().c_str(),
                      j + 1, error.what(), seconds);
            for (int slept = 0; slept < seconds && !IsExiting(); ++slept) ClockSleepSeconds(1);
        } catch (const std::runtime_error& error) {
            // The content is stored: failing here would only make the engine send it again.
            LogPrintf("DeleteDupVersion %s failed, the upload stands: %s\n",
                      uploaded.GetID().c_str(), error.what());
            break;
        }
    }
    return result;
}

HttpClient OneDrive::upload_small(std::string url, File_Media& media, std::string conflictBehavior,
                                  const std::string& ifMatch) {
    return PerformAndRetry([&](HttpClient& client) {
        client.SetUrl(url);
        client.AddQueryString("@microsoft.graph.conflictBehavior", conflictBehavior);
        client.AddHeader("Authorization", "Bearer " + credential.Get_AccessToken());
        if (!ifMatch.empty()) client.AddHeader("If-Match", ifMatch);
        client.AddHeader("Content-Length", std::to_string(media.Get_Size()));
        // Each try sends the whole file again.
        media.Set_Pos(0);
        media.Set_Leng(media.Get_Size());
        client.SetUpload(media);
        client.Perform();
    });
}

HttpClient OneDrive::upload_large(std::string url, File_Media& media, std::string conflictBehavior,
                                  const UploadCondition& condition) {
    const bool conditional = !condition.seenVersion.empty();
    auto open = [&]() {
        HttpClient session = create_upload_session(url, conflictBehavior, media.GetCreatedTime(),
                                                   media.GetModifiedTime(), condition.seenVersion);
        if (session.GetHttpCode() != 200) {
            LogPrintf("create_upload_session %d %s\n", session.GetHttpCode(),
                      Redact_Secrets(session.GetStringResponse()).c_str());
            if (session.GetHttpCode() == 412 && conditional) {
                RaiseChanged(session.GetStringResponse());
            }
            RaiseOpenError(session, "Create upload session failed.", conditional);
        }
        return Json().Parse(session.GetStringResponse()).Get("uploadUrl").ToString();
    };
    std::string uploadUrl = open();
    int restarts = 0;
    // A transfer's throttling replies are waited out apart from the passes' count.
    Throttle throttle([this] { credential.TriggerAPIQueriesLimit(); }, pRunningFlag,
                      [&media] { return media.IsAbort(); });

    // A cancel whose own failure must not hide why the session ends.
    auto cancel = [&]() {
        try {
            cancel_upload_session(uploadUrl);
        } catch (const std::runtime_error& error) {
            LogPrintf("cancel_upload_session: %s\n", error.what());
        }
    };

    // Another client's write since the session opened would be overwritten by the last
    // fragment, so the item is read again right before each try of it.
    auto confirmUnchanged = [&]() {
        std::string now;
        try {
            now = GetFileInfoUncached(condition.id)->GetVersion();
        } catch (...) {
            cancel();
            throw;
        }
        if (now == condition.seenVersion) return;
        LogPrintf("Item %s changed during the upload\n", condition.id.c_str());
        cancel();
        THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, "The item changed during the upload.");
    };

    // The reply that refused the condition, when one did.
    std::optional<std::string> refused;
    media.Set_Pos(0);
    for (int n = 0;;) {
        if (conditional && media.Get_Pos() + i64ChunkSize >= media.Get_Size()) confirmUnchanged();
        try {
            media.Set_Leng(i64ChunkSize);
            HttpClient fragment = upload_bytes(uploadUrl, media);
            const int status = fragment.GetHttpCode();
            const std::string& reply = fragment.GetStringResponse();
            if (status == 201 || status == 200) {
                if (status == 200) cancel();
                return fragment;
            }
            if (status == 202) {
                media.Update_Pos();
                n = 0;
                continue;
            }
            if (throttle.WaitOut(fragment)) continue;
            if (status == 404 && restarts < kMaxSessionRestarts) {
                // The service no longer knows the session (expired or cleaned up): what it
                // held is lost, so the upload starts over in a new one.
                LogPrintf("upload session gone (404); starting the upload over\n");
                ++restarts;
                uploadUrl = open();
                media.Set_Pos(0);
                n = 0;
                continue;
            }
            if (status == 412 && conditional) {
                refused = reply;
                break;
            }
            const std::string code = GetErrorCodeFromResponse(reply);
            if (status == 409 && (code == "upload_name_conflict" || code == "nameAlreadyExists")) {
                // Taken meanwhile: no later pass can store it under this name.
                break;
            }
            if (status == 410 || status == 401) {
                n = kMaxWaitingPass + 1;
                THROW_RUNTIME_ERROR(Failed(reply, status));
            }
            if (status == 416 && n <= kMaxWaitingPass) {
                LogPrintf("upload_bytes 416 %s\n", Redact_Secrets(reply).c_str());
                HttpClient state = upload_session_state(uploadUrl);
                if (state.GetHttpCode() != 200) {
                    THROW_RUNTIME_ERROR(Failed(state.GetStringResponse(), state.GetHttpCode()));
                }
                const int64_t start = NextExpectedStart(state, media.Get_Size());
                if (start < 0) THROW_RUNTIME_ERROR(Failed(reply, status));
                LogPrintf("upload session expects %ld\n", static_cast<long>(start));
                media.Set_Pos(start);
                ++n;
                continue;
            }
            LogPrintf("upload_bytes %d %s\n", status, Redact_Secrets(reply).c_str());
            THROW_RUNTIME_ERROR(Failed(reply, status));
        } catch (const MediaChangedError&) {
            // The file no longer has the size the session was opened for.
            cancel();
            throw;
        } catch (const std::runtime_error& error) {
            if (n > kMaxWaitingPass || IsThrottledError(error)) {
                cancel();
                throw;
            }
            const int seconds = 1 << n;
            LogPrintf("Waiting %ds after %s\n", seconds, error.what());
            // Tested before each second and once more after the last, so that nothing is
            // sent once the job is aborted or the task or process stops.
            for (int slept = 0; slept <= seconds; ++slept) {
                if (media.IsAbort() || IsExiting()) {
                    cancel();
                    THROW_RUNTIME_ERROR("Program is exiting.");
                }
                if (slept < seconds) ClockSleepSeconds(1);
            }
            ++n;
        }
    }
    // Only a taken name or a refused condition leaves the loop.
    cancel();
    if (refused) RaiseChanged(*refused);
    THROW_SYSTEM_ERROR_MSG(17, "nameAlreadyExists");
}

HttpClient OneDrive::create_upload_session(std::string url, std::string conflictBehavior,
                                           long created, long modified,
                                           const std::string& ifMatch) {
    Json times;
    times.AddObject("createdDateTime", Json(TimeToString(created)));
    times.AddObject("lastModifiedDateTime", Json(TimeToString(modified)));
    Json item;
    item.AddObject("@microsoft.graph.conflictBehavior", Json(conflictBehavior));
    item.AddObject("fileSystemInfo", times);
    Json body;
    body.AddObject("item", item);
    const std::string text = body.ToJsonString(false);
    return PerformAndRetry([&](HttpClient& client) {
        Prepare(client, url);
        client.AddHeader("Content-Type", "application/json; charset=UTF-8");
        if (!ifMatch.empty()) client.AddHeader("If-Match", ifMatch);
        client.SetPostData(text);
        client.Perform();
    });
}

HttpClient OneDrive::upload_bytes(std::string uploadUrl, File_Media& media) {
    HttpClient client(uploadUrl);
    client.SetLoggedUrl(kSessionInLog);
    const int64_t mark = media.Get_Pos();
    const int64_t length = media.Get_Leng();
    client.AddHeader("Content-Length", std::to_string(length));
    client.AddHeader("Content-Range", "bytes " + std::to_string(mark) + "-" +
                                          std::to_string(mark + length - 1) + "/" +
                                          std::to_string(media.Get_Size()));
    client.SetUpload(media);
    LogPrintf("upload_bytes %ld at %ld of %ld\n", static_cast<long>(length),
              static_cast<long>(mark), static_cast<long>(media.Get_Size()));
    client.Perform();
    return client;
}

HttpClient OneDrive::cancel_upload_session(std::string uploadUrl) {
    HttpClient client(uploadUrl);
    client.SetLoggedUrl(kSessionInLog);
    client.SetTimeOut(kRequestTimeLimit);
    client.SetHttpMethod("DELETE");
    client.Perform();
    return client;
}

HttpClient OneDrive::upload_session_state(const std::string& uploadUrl) {
    // One plain request: the address authorises it, and a token on it may be refused.
    HttpClient client(uploadUrl);
    client.SetLoggedUrl(kSessionInLog);
    client.SetTimeOut(kRequestTimeLimit);
    client.Perform();
    return client;
}
