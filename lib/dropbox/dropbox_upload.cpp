// Uploads of the Dropbox driver: a file up to one piece in one request, a larger one through
// an upload session whose appends and finish are tried again after growing waits. An append
// whose bytes the service kept but whose reply was lost is not sent again: the service names
// the offset it stands at, and the session goes on from there.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/throw.h"
#include "base/timetext.h"
#include "dropbox/dropbox.h"
#include "dropbox/dropbox_file.h"
#include "net/file_media.h"
#include "net/throttle.h"
#include "storage/text_name.h"

namespace {

// A piece failing more often than this in a row ends the upload.
constexpr int kMaxWaitExponent = 4;
constexpr const char* kIncorrectOffset = "incorrect_offset";
// What the service answers a commit in "update" mode whose file is no longer of the given rev
// (another rev, gone, or something else at the path): the single request's error and the
// finish's both read so.
constexpr const char* kWriteConflict = "path/conflict";

// The commit's members, shared by the single request and the finish.
Json CommitInfo(const std::string& path, const Json& mode, bool autorename, File_Media& media) {
    Json commit;
    commit.AddObject("path", Json(path));
    commit.AddObject("mode", mode);
    commit.AddObject("autorename", Json(autorename));
    commit.AddObject("strict_conflict", Json(true));
    commit.AddObject("client_modified", Json(TimeToString(media.GetModifiedTime())));
    return commit;
}

Json SessionCursor(const std::string& sessionID, long offset) {
    Json cursor;
    cursor.AddObject("session_id", Json(sessionID));
    cursor.AddObject("offset", Json(offset));
    return cursor;
}

// The "correct_offset" of an "incorrect_offset" reply, or -1 when the reply is not one or
// does not carry a number.
int64_t CorrectOffset(const std::string& reply) {
    if (!Dropbox::HasErrorTag(reply, kIncorrectOffset)) return -1;
    Json offset = Json::ParseString(reply)["error"]["correct_offset"];
    if (!offset || offset.GetType() != Json::Int) return -1;
    return offset.ToInt64();
}

}  // namespace

std::unique_ptr<FileInfo> Dropbox::PutFile(File_Media& media, std::string name,
                                           std::string parentID) {
    RequireTextName(name);
    return Upload(media, Path_Join(parentID, name), Json("add"), false);
}

std::unique_ptr<FileInfo> Dropbox::UpdateFile(File_Media& media, std::string id,
                                              std::string seenVersion) {
    if (seenVersion.empty()) return Upload(media, id, Json("overwrite"), false);
    // The service keeps the file only while it is still the rev the caller read: a write of
    // another client's that lands meanwhile is refused, not replaced.
    Json mode;
    mode.AddObject(".tag", Json("update"));
    mode.AddObject("update", Json(seenVersion));
    return Upload(media, id, mode, false);
}

std::unique_ptr<FileInfo> Dropbox::Upload(File_Media& media, std::string path, const Json& mode,
                                          bool autorename) {
    const int64_t size = media.Get_Size();
    LogPrintf("Upload %s (%s) %ld bytes\n", path.c_str(), mode.ToJsonString(false).c_str(),
              static_cast<long>(size));
    std::optional<HttpClient> result;
    if (size <= i64ChunkSize) {
        media.Set_Leng(size);
        result.emplace(upload(path, mode, autorename, media));
    } else {
        result.emplace(UploadSession(media, path, mode, autorename));
    }
    const int status = result->GetHttpCode();
    const std::string& reply = result->GetStringResponse();
    if (status / 100 == 2) {
        Json entry = Json::ParseString(reply);
        entry.AddObject(".tag", Json("file"));
        return std::make_unique<DropboxFile>(entry);
    }
    const std::string message =
        GetErrorMsgFromResponse(reply, "Upload failed. " + std::to_string(status));
    // Of the modes only "update" is an object.
    const bool bConditional = mode.GetType() == Json::Object;
    if (status == 409 && HasErrorTag(reply, kWriteConflict)) {
        if (bConditional) THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, message);
        // A taken name is no answer to "update", which names a file that is there.
        THROW_SYSTEM_ERROR_MSG(17, message);
    }
    if (status == 409) ThrowRefusedWrite(ErrorTags(reply), "path");
    THROW_RUNTIME_ERROR(message);
}

HttpClient Dropbox::UploadSession(File_Media& media, const std::string& path, const Json& mode,
                                  bool autorename) {
    const int64_t size = media.Get_Size();
    media.Set_Leng(i64ChunkSize);
    HttpClient start = upload_session_start(media);
    if (start.GetHttpCode() != 200) {
        THROW_RUNTIME_ERROR(GetErrorMsgFromResponse(
            start.GetStringResponse(), "Upload failed. " + std::to_string(start.GetHttpCode())));
    }
    const std::string sessionID = start.GetJsonResponse().Get("session_id").ToString();
    media.Update_Pos();

    for (int tries = 0;;) {
        if (media.IsAbort()) THROW_RUNTIME_ERROR("upload is aborted.");
        if (IsExiting()) THROW_RUNTIME_ERROR("Program is exiting.");
        try {
            media.Set_Leng(i64ChunkSize);
            const int64_t mark = media.Get_Pos();
            if (size - mark <= i64ChunkSize) {
                return upload_session_finish(sessionID, mark, path, mode, autorename, media);
            }
            HttpClient append = upload_session_append_v2(sessionID, mark, media);
            const int status = append.GetHttpCode();
            const std::string& reply = append.GetStringResponse();
            if (status == 200) {
                media.Update_Pos();
                tries = 0;
                continue;
            }
            const std::string message =
                GetErrorMsgFromResponse(reply, "Upload failed. " + std::to_string(status));
            const int64_t offset = status == 409 ? CorrectOffset(reply) : -1;
            // Only an offset past the one sent can be where bytes the service kept end; any
            // other would send again what it holds, or skip what it never got.
            if (offset > mark && offset <= size) {
                LogPrintf("upload session %s stands at %ld, not %ld\n", path.c_str(),
                          static_cast<long>(offset), static_cast<long>(mark));
                media.Set_Pos(offset);
                continue;
            }
            THROW_RUNTIME_ERROR(message);
        } catch (const MediaChangedError&) {
            // The file is shorter than the session was planned for: every try would fail.
            throw;
        } catch (const std::runtime_error& error) {
            // Throttling was waited out already, up to its bound.
            if (IsThrottledError(error) || tries > kMaxWaitExponent) throw;
            const int seconds = 1 << tries;
            LogPrintf("Upload %s waits %ds after %s\n", path.c_str(), seconds,
                      Redact_Secrets(error.what()).c_str());
            for (int slept = 0; slept < seconds && !media.IsAbort() && !IsExiting(); ++slept) {
                ClockSleepSeconds(1);
            }
            ++tries;
        }
    }
}

HttpClient Dropbox::upload(std::string path, const Json& mode, bool autorename, File_Media& media) {
    return SendPiece("files/upload", CommitInfo(path, mode, autorename, media), media, true);
}

HttpClient Dropbox::upload_session_start(File_Media& media) {
    // The service takes no "null" for an argument whose members are all optional.
    return SendPiece("files/upload_session/start", Json(), media, false);
}

HttpClient Dropbox::upload_session_append_v2(std::string sessionID, long offset,
                                             File_Media& media) {
    Json arg;
    arg.AddObject("cursor", SessionCursor(sessionID, offset));
    return SendPiece("files/upload_session/append_v2", arg, media, false);
}

HttpClient Dropbox::upload_session_finish(std::string sessionID, long offset, std::string path,
                                          const Json& mode, bool autorename, File_Media& media) {
    Json arg;
    arg.AddObject("cursor", SessionCursor(sessionID, offset));
    arg.AddObject("commit", CommitInfo(path, mode, autorename, media));
    return SendPiece("files/upload_session/finish", arg, media, true);
}

HttpClient Dropbox::SendPiece(const std::string& route, const Json& arg, File_Media& media,
                              bool bWrite) {
    const int64_t length = media.Get_Leng();
    LogPrintf("%s %ld bytes at %ld\n", route.c_str(), static_cast<long>(length),
              static_cast<long>(media.Get_Pos()));
    return content_request(route, arg, [&](HttpClient& client) {
        client.AddHeader("Content-Type", "application/octet-stream");
        client.AddHeader("Content-Length", std::to_string(length));
        client.SetHttpMethod("POST");
        // A request sent again reads the same piece again.
        media.Set_Leng(length);
        client.SetUpload(media);
        if (bWrite) credential.GetAPIQueries();
        client.Perform();
    });
}
