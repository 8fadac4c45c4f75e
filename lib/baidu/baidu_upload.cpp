// The block upload: the file's 4 MiB blocks are declared by their digests, sent one after
// the other as parts of a pending upload, each checked against the digest the service
// computed for it, and assembled under the file's path. The pending upload lives for one
// call: a failed upload starts again from the digests.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "baidu/baidu_drive.h"
#include "baidu/baidu_file.h"
#include "base/clock.h"
#include "base/hashes.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/throw.h"
#include "net/file_media.h"
#include "storage/text_name.h"

namespace {

// Sends of precreate and of create; the ones before the last are repeated on a 500 or a
// transport failure, at once.
constexpr int kRequestSends = 5;
// Failures of one part after which the next is raised.
constexpr int kPartRetries = 10;
constexpr int kServerError = 500;

std::string BlockList(const std::vector<std::string>& vBlockMD5) {
    Json list(Json::Array);
    for (const std::string& digest : vBlockMD5) list.ArrayAdd(Json(digest));
    return list.ToJsonString(false);
}

// The members that precreate and create both give of the file: where it goes, its size and
// blocks, and whether it replaces what is there.
void AddFileForm(HttpClient& request, const std::string& path, long size, bool bOverwrite,
                 const std::vector<std::string>& vBlockMD5) {
    request.AddPostFormString("path", path);
    request.AddPostFormString("size", std::to_string(size));
    request.AddPostFormString("isdir", "0");
    request.AddPostFormString("rtype", bOverwrite ? "3" : "0");
    request.AddPostFormString("block_list", BlockList(vBlockMD5));
}

// Sends `send` up to five times: again at once after a 500 or a transport failure, except
// the last, whose reply is taken whatever it is.
template <typename Send>
HttpClient SendRepeated(const char* what, Send send) {
    for (int sent = 1;; ++sent) {
        try {
            HttpClient client = send();
            if (client.GetHttpCode() != kServerError || sent >= kRequestSends) return client;
            LogPrintf("%s send %d answered %d\n", what, sent, kServerError);
        } catch (const HttpException& error) {
            if (sent >= kRequestSends) throw;
            LogPrintf("%s send %d failed: %s\n", what, sent, Redact_Secrets(error.what()).c_str());
        }
    }
}

// The reply as JSON; false for a body that is none, as a proxy's error page on the way is.
bool ParsedReply(HttpClient& client, Json& reply) {
    try {
        reply = client.GetJsonResponse();
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The reply of the request `what` made for `operation`; raises when it is no JSON.
Json JsonReply(HttpClient& client, const std::string& operation, const char* what) {
    Json reply;
    if (!ParsedReply(client, reply)) {
        THROW_RUNTIME_ERROR(operation + ": " + what + " answered " +
                            std::to_string(client.GetHttpCode()) +
                            " with a reply that is not JSON.");
    }
    return reply;
}

void ThrowIfStopped(BaiduDrive& drive, File_Media& fmFile) {
    if (fmFile.IsAbort()) THROW_RUNTIME_ERROR("upload is aborted.");
    if (drive.IsExiting()) THROW_RUNTIME_ERROR("Program is exiting.");
}

}  // namespace

HttpClient BaiduDrive::upload_precreate(std::string path, std::vector<std::string>& vBlockMD5,
                                        long size, bool bOverwrite) {
    HttpClient client = Send("upload_precreate", [&](const std::string& token) {
        HttpClient request(str_base_url);
        Authorize(request, token);
        request.AddQueryString("method", "precreate");
        AddFileForm(request, path, size, bOverwrite, vBlockMD5);
        request.AddPostFormString("autoinit", "1");
        request.Perform();
        return request;
    });
    // Judged by its status alone when it is no JSON: a 500 of that kind is sent again too.
    if (Json reply; ParsedReply(client, reply)) CheckQueriesLimit(reply, "upload_precreate");
    return client;
}

HttpClient BaiduDrive::upload_part(std::string path, std::string strUploadID, int partseq,
                                   File_Media& fmFile) {
    // A try sent again sends the whole part: the medium counts down what it may still send,
    // so it gets its length back before it is rewound.
    const int64_t length = fmFile.Get_Leng();
    return Send("", [&](const std::string& token) {
        HttpClient request(BaiduOauth::Upload_Base_URL() + "/rest/2.0/pcs/superfile2");
        request.AddQueryString("method", "upload");
        request.AddQueryString("access_token", token);
        request.AddQueryString("type", "tmpfile");
        request.AddQueryString("path", path);
        request.AddQueryString("uploadid", strUploadID);
        request.AddQueryString("partseq", std::to_string(partseq));
        fmFile.Set_Leng(length);
        request.SetPostUpload("file", fmFile);
        request.Perform();
        return request;
    });
}

HttpClient BaiduDrive::upload_create(std::string path, std::vector<std::string>& vBlockMD5,
                                     long size, bool bOverwrite, std::string strUploadID,
                                     long mtime, long ctime) {
    HttpClient client = Send("upload_create", [&](const std::string& token) {
        HttpClient request(str_base_url);
        Authorize(request, token);
        request.AddQueryString("method", "create");
        AddFileForm(request, path, size, bOverwrite, vBlockMD5);
        request.AddPostFormString("uploadid", strUploadID);
        request.AddPostFormString("local_mtime", std::to_string(mtime));
        request.AddPostFormString("local_ctime", std::to_string(ctime));
        request.Perform();
        return request;
    });
    if (Json reply; ParsedReply(client, reply)) CheckQueriesLimit(reply, "upload_create");
    return client;
}

HttpClient BaiduDrive::Upload(std::string path, File_Media& fmFile, bool bOverwrite,
                              const std::string& seenVersion) {
    FILE* stream = fmFile.GetStream();
    if (!stream) THROW_SYSTEM_ERROR_MSG(EBADF, "Upload: no file open.");
    std::vector<std::string> vBlockMD5;
    for (int64_t remaining = fmFile.Get_Size(); remaining > 0 || vBlockMD5.empty();
         remaining -= i64ChunkSize) {
        vBlockMD5.push_back(
            Get_File_Part_MD5(stream, static_cast<long>(std::min(remaining, i64ChunkSize))));
    }
    if (fseeko(stream, 0, SEEK_SET) != 0) THROW_SYSTEM_ERROR_MSG(errno, "fseeko failed.");
    fmFile.Set_Pos(0);
    const long size = static_cast<long>(fmFile.Get_Size());

    HttpClient precreate = SendRepeated(
        "precreate", [&] { return upload_precreate(path, vBlockMD5, size, bOverwrite); });
    Json answer = JsonReply(precreate, "Upload", "precreate");
    if (answer.Get("errno").ToInt() != 0) {
        LogPrintf("Upload %s\n", Redact_Secrets(answer.ToJsonString(false)).c_str());
        THROW_RUNTIME_ERROR("Upload: " + ParseErrorResponse(answer));
    }
    const std::string strUploadID = answer.Get("uploadid").ToString();

    std::string failures;
    for (int k = 0; k < static_cast<int>(vBlockMD5.size()); ++k) {
        for (int j = 0;; ++j) {
            ThrowIfStopped(*this, fmFile);
            fmFile.Set_Leng(i64ChunkSize);
            try {
                HttpClient part = upload_part(path, strUploadID, k, fmFile);
                Json reply = part.GetJsonResponse();
                if (reply.Has("errno") && reply["errno"].ToInt() != 0) {
                    THROW_RUNTIME_ERROR("Upload: " + ParseErrorResponse(reply));
                }
                if (reply.Get("md5").ToString() != vBlockMD5[static_cast<size_t>(k)]) {
                    THROW_RUNTIME_ERROR("Part md5 isn't match.");
                }
                if (!failures.empty()) failures += ',';
                failures += std::to_string(j);
                fmFile.Update_Pos();
                break;
            } catch (const std::runtime_error& error) {
                // A refused sign-in or a wait past the bound is not mended by another try.
                if (j >= kPartRetries || IsFinal(error)) throw;
                LogPrintf("Upload %s part %d failure %d: %s\n", Redact_Secrets(path).c_str(), k,
                          j + 1, Redact_Secrets(error.what()).c_str());
                for (int slept = 0; slept < 2 * j; ++slept) {
                    ThrowIfStopped(*this, fmFile);
                    ClockSleepSeconds(1);
                }
            }
        }
    }
    LogPrintf("Upload %s part failures %s\n", Redact_Secrets(path).c_str(), failures.c_str());
    // Refused, the parts are never assembled: the pending upload lapses on the service.
    if (!seenVersion.empty()) CheckUnchanged(path, seenVersion, "UpdateFile");

    return SendRepeated("create", [&] {
        return upload_create(path, vBlockMD5, size, bOverwrite, strUploadID,
                             static_cast<long>(fmFile.GetModifiedTime()),
                             static_cast<long>(fmFile.GetCreatedTime()));
    });
}

std::unique_ptr<FileInfo> BaiduDrive::UploadedEntry(HttpClient& create, File_Media& fmFile,
                                                    const std::string& operation) {
    Json reply = JsonReply(create, operation, "create");
    if (reply.Get("errno").ToInt() != 0) {
        LogPrintf("%s %s\n", operation.c_str(), Redact_Secrets(reply.ToJsonString(false)).c_str());
        THROW_RUNTIME_ERROR(operation + ": " + ParseErrorResponse(reply));
    }
    // The search may not list the new file yet: the reply itself describes it, with the
    // times that were sent along.
    Json times;
    times.AddObject("local_mtime", Json(static_cast<long>(fmFile.GetModifiedTime())));
    times.AddObject("local_ctime", Json(static_cast<long>(fmFile.GetCreatedTime())));
    return EntryFromCreateReply(reply, times);
}

std::unique_ptr<FileInfo> BaiduDrive::PutFile(File_Media& media, std::string name,
                                              std::string parentID) {
    RequireTextName(name);
    HttpClient create = Upload(Path_Join(parentID, name), media, false);
    return UploadedEntry(create, media, "PutFile");
}

std::unique_ptr<FileInfo> BaiduDrive::UpdateFile(File_Media& media, std::string id,
                                                 std::string seenVersion) {
    HttpClient create = Upload(id, media, true, seenVersion);
    return UploadedEntry(create, media, "UpdateFile");
}
