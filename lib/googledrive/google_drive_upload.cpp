// Uploads of the Google Drive driver over the resumable protocol: one request opens a
// session, then the content goes up in chunks of 64 MiB, each retried on failure. The
// service's own account of what it holds ("Range") sets where the next chunk starts.

#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"
#include "base/timetext.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_file.h"
#include "net/file_media.h"
#include "storage/text_name.h"

namespace {

constexpr long kRequestTimeLimit = 120;
constexpr int kChunkRetries = 5;

// The mark after a 308: one past the last byte that "Range: bytes=0-<last>" names, 0 when
// the service holds nothing yet. Any other text raises.
int64_t HeldLength(HttpClient& client, int64_t total) {
    auto found = client.mapResponseHeader.find("Range");
    if (found == client.mapResponseHeader.end() || found->second.empty()) return 0;
    const std::string& text = found->second;
    const std::string prefix = "bytes=0-";
    char* end = nullptr;
    errno = 0;
    const long long last = text.compare(0, prefix.size(), prefix) == 0
                               ? strtoll(text.c_str() + prefix.size(), &end, 10)
                               : -1;
    if (last < 0 || end == text.c_str() + prefix.size() || *end != '\0' || errno != 0 ||
        last >= total) {
        THROW_RUNTIME_ERROR("Unexpected Range '" + text + "' of an upload session.");
    }
    return last + 1;
}

// The file resource of a finished upload (200 or 201), or null for any other reply.
Json FinishedFile(HttpClient& client) {
    const int status = client.GetHttpCode();
    if (status != 200 && status != 201) return Json(nullptr);
    try {
        Json reply = client.GetJsonResponse();
        if (reply.GetType() == Json::Object && reply.Has("kind") &&
            reply.Get("kind").GetType() == Json::String &&
            reply.Get("kind").ToString() == "drive#file") {
            return reply;
        }
    } catch (const std::runtime_error&) {
    }
    return Json(nullptr);
}

// What a session-opening request carries: the new file's metadata and its size.
void DescribeSession(HttpClient& client, const std::string& metadata, int64_t total) {
    client.AddHeader("Content-Type", "application/json; charset=UTF-8");
    client.AddHeader("X-Upload-Content-Length", std::to_string(total));
    client.SetPostData(metadata);
    client.SetTimeOut(kRequestTimeLimit);
}

std::string UploadMetadata(File_Media& media) {
    Json metadata;
    metadata.AddObject("modifiedTime", Json(TimeToString(media.GetModifiedTime())));
    return metadata.ToJsonString(false);
}

}  // namespace

std::unique_ptr<FileInfo> GoogleDrive::PutFile(File_Media& media, std::string name,
                                               std::string parentID) {
    RequireTextName(name);
    Json metadata;
    metadata.AddObject("name", Json(name));
    metadata.AddObject("modifiedTime", Json(TimeToString(media.GetModifiedTime())));
    Json parents(Json::Array);
    parents.ArrayAdd(Json(parentID));
    metadata.AddObject("parents", parents);
    HttpClient client = upload_resumable(metadata.ToJsonString(false), media.Get_Size());
    return FinishUpload(client, media);
}

std::unique_ptr<FileInfo> GoogleDrive::UpdateFile(File_Media& media, std::string id,
                                                  std::string seenVersion) {
    if (!seenVersion.empty()) RequireVersion(id, seenVersion);
    HttpClient client = update_resumable(id, UploadMetadata(media), media.Get_Size());
    std::unique_ptr<FileInfo> written = FinishUpload(client, media);
    if (!seenVersion.empty()) KeepReplacedRevisions(seenVersion, *written);
    return written;
}

std::unique_ptr<FileInfo> GoogleDrive::FinishUpload(HttpClient& client, File_Media& media) {
    if (client.GetHttpCode() == 200) {
        auto location = client.mapResponseHeader.find("Location");
        const std::string session =
            location == client.mapResponseHeader.end() ? "" : location->second;
        return UploadResumableTrunk(session, media);
    }
    LogPrintf("Error response\n");
    THROW_RUNTIME_ERROR(ParseErrorResponse(client, ""));
}

std::unique_ptr<FileInfo> GoogleDrive::UploadResumableTrunk(std::string sessionUrl,
                                                            File_Media& media) {
    Json reply(nullptr);
    std::string strGone;
    // After a failed attempt the service may hold more or less than we sent: ask it first.
    bool bAskState = false;
    for (int tries = 0;;) {
        try {
            if (bAskState) {
                HttpClient state = upload_resumable_state(sessionUrl, media.Get_Size());
                const int status = state.GetHttpCode();
                LogPrintf("Upload session state %d\n", status);
                if (status == 404) {
                    LogPrintf("Error response\n");
                    strGone = ParseErrorResponse(state, "Upload session is gone.");
                    break;
                }
                reply = FinishedFile(state);
                if (reply) break;
                if (status != 308) {
                    LogPrintf("Error response\n");
                    THROW_RUNTIME_ERROR(ParseErrorResponse(state, ""));
                }
                media.Set_Pos(HeldLength(state, media.Get_Size()));
                bAskState = false;
            }
            const int64_t mark = media.Get_Pos();
            media.Set_Leng(i64ChunkSize);
            HttpClient client = upload_resumable_chunk(sessionUrl, media);
            const int status = client.GetHttpCode();
            LogPrintf("upload_resumable_chunk %ld status %d\n", static_cast<long>(mark), status);
            if (status == 308) {
                const int64_t held = HeldLength(client, media.Get_Size());
                media.Set_Pos(held);
                // A session that takes nothing would otherwise be fed the same chunk forever.
                if (held <= mark) THROW_RUNTIME_ERROR("The upload session took no bytes.");
                tries = 0;
                continue;
            }
            reply = FinishedFile(client);
            if (reply) break;
            LogPrintf("upload error %d %s\n", status,
                      Redact_Secrets(client.GetStringResponse()).c_str());
            LogPrintf("Error response\n");
            THROW_RUNTIME_ERROR(ParseErrorResponse(client, ""));
        } catch (const MediaChangedError&) {
            // The file shrank under the session's declared size: no retry of this session
            // can finish it.
            throw;
        } catch (const std::runtime_error& error) {
            bAskState = true;
            if (tries >= kChunkRetries || media.IsAbort() || IsFinal(error)) throw;
            const int seconds = 1 << tries;
            LogPrintf("Waitting %s %d\n", error.what(), seconds);
            // Checked before each second and once more after the last, so that nothing is
            // sent once the job is aborted or the task or process stops.
            for (int slept = 0; slept <= seconds; ++slept) {
                if (media.IsAbort()) THROW_RUNTIME_ERROR("upload is aborted.");
                if (slept < seconds && !BackOff(1)) throw;
            }
            ++tries;
        }
    }
    // The caller starts over with a new session.
    if (!strGone.empty()) THROW_RUNTIME_ERROR(strGone);

    std::unique_ptr<FileInfo> file = CacheWritten(reply);
    if (file->GetModifiedTime() != media.GetModifiedTime()) {
        LogPrintf("File modifiedtime %ld %ld.\n", static_cast<long>(file->GetModifiedTime()),
                  static_cast<long>(media.GetModifiedTime()));
    }
    return file;
}

std::unique_ptr<FileInfo> GoogleDrive::CacheWritten(Json resource) {
    auto file = std::make_unique<GoogleFile>(resource);
    // Cached reads within the cache's lifetime see the write without asking the service.
    fileInfoCache.Set(file->GetID(), resource);
    return file;
}

// Requests -----------------------------------------------------------------------------

HttpClient GoogleDrive::files_update(const std::string& id, const std::string& body,
                                     const std::map<std::string, std::string>& query) {
    return Send(str_base_url + FileUrl(id) + "?fields=" + str_metadata_fields,
                [&](HttpClient& client) {
                    for (const auto& [name, value] : query) client.AddQueryString(name, value);
                    client.SetHttpMethod("PATCH");
                    client.AddHeader("Content-Type", "application/json");
                    client.SetPostData(body);
                    client.SetTimeOut(kRequestTimeLimit);
                });
}

HttpClient GoogleDrive::update_resumable(const std::string& id, const std::string& metadata,
                                         int64_t total) {
    const std::string url = str_upload_url + "/" + HttpClient::Encode(id) +
                            "?uploadType=resumable&fields=" + str_metadata_fields;
    LogPrintf("update_resumable %s\n", url.c_str());
    return Send(url, [&](HttpClient& client) {
        client.SetHttpMethod("PATCH");
        DescribeSession(client, metadata, total);
    });
}

HttpClient GoogleDrive::upload_resumable(const std::string& metadata, int64_t total) {
    return Send(str_upload_url + "?uploadType=resumable&fields=" + str_metadata_fields,
                [&](HttpClient& client) { DescribeSession(client, metadata, total); });
}

HttpClient GoogleDrive::upload_resumable_chunk(const std::string& sessionUrl, File_Media& media) {
    const int64_t mark = media.Get_Pos();
    const int64_t window = media.Get_Leng();
    return Send(sessionUrl, [&](HttpClient& client) {
        client.AddHeader("Content-Length", std::to_string(window));
        client.AddHeader("Content-Range", media.Get_Size() < 1
                                              ? std::string("bytes */0")
                                              : "bytes " + std::to_string(mark) + "-" +
                                                    std::to_string(mark + window - 1) + "/" +
                                                    std::to_string(media.Get_Size()));
        // A try sent again sends the whole chunk: the medium counts down what it may still
        // send, so it gets its length back before it is rewound.
        media.Set_Pos(mark);
        media.Set_Leng(window);
        client.SetUpload(media);
    });
}

HttpClient GoogleDrive::upload_resumable_state(const std::string& sessionUrl, int64_t total) {
    return Send(sessionUrl, [&](HttpClient& client) {
        client.SetHttpMethod("PUT");
        client.AddHeader("Content-Length", "0");
        client.AddHeader("Content-Range", "bytes */" + std::to_string(total));
        client.SetTimeOut(kRequestTimeLimit);
    });
}
