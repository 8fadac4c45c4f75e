// The chunked upload: one session of the other device's upload endpoint, filled in file order
// with chunks read from the file while they are sent, then committed. Each chunk and the
// finish are tried up to six times; a service error of the finish is the device's answer to
// the commit itself (a taken name, a stale version) and is raised at once.

#include <algorithm>

#include "base/clock.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"
#include "lumora/lumora.h"
#include "lumora/lumora_file.h"
#include "net/file_media.h"

namespace {

// Failures of one step that are waited out: 1, 2, 4, 8 and 16 s.
constexpr int kMaxWaitExponent = 4;

}  // namespace

std::unique_ptr<FileInfo> Lumora::Upload(File_Media& media, Json commit) {
    HttpClient create = create_upload_session();
    Json created = Json::ParseString(create.GetStringResponse());
    ParseResponseError(created);
    const std::string sessionID = created.Get("session_id").ToString();

    Json finished(nullptr);
    for (int tries = 0;;) {
        try {
            const int64_t remaining = media.Get_Size() - media.Get_Pos();
            if (remaining > 0) {
                // Also rewinds the file, so a chunk sent again is read from its first byte.
                media.Set_Leng(std::min(i64ChunkSize, remaining));
                const int64_t offset = media.Get_Pos();
                const int64_t length = media.Get_Leng();
                HttpClient append =
                    append_upload_session(sessionID, offset, remaining <= i64ChunkSize, media);
                ParseResponseError(Json::ParseString(append.GetStringResponse()));
                media.Set_Pos(offset + length);
                tries = 0;
                continue;
            }
            Json cursor;
            cursor.AddObject("session_id", Json(sessionID));
            cursor.AddObject("offset", Json(static_cast<long>(media.Get_Size())));
            Json values;
            values.AddObject("cursor", cursor);
            values.AddObject("commit", commit);
            HttpClient finish = finish_upload_session(values);
            finished = Json::ParseString(finish.GetStringResponse());
            break;
        } catch (const std::runtime_error& error) {
            if (tries > kMaxWaitExponent) throw;
            const int seconds = 1 << tries;
            LogPrintf("Upload waits %ds after %s\n", seconds, Redact_Secrets(error.what()).c_str());
            for (int slept = 0; slept < seconds; ++slept) {
                if (media.IsAbort()) THROW_RUNTIME_ERROR("upload is aborted.");
                ClockSleepSeconds(1);
            }
            ++tries;
        }
    }
    LogPrintf("Upload %s\n", finished.ToJsonString(true).c_str());
    ParseResponseError(finished);
    return std::make_unique<LumoraFile>(finished);
}
