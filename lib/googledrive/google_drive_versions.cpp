// Writes of the Google Drive driver that act on the version their caller read. The service
// takes no precondition on a media update or a trash, so the driver reads the file right
// before the request that commits the write and refuses when its head revision moved. That
// leaves the time of the upload itself open: another client's write that lands while the
// content goes up is replaced by it. The service keeps the replaced content as a revision,
// so after the update the driver lists the revisions and keeps each one that came between
// the version read and its own as a conflict copy beside the file.

#include <algorithm>
#include <cctype>
#include <set>

#include "base/log.h"
#include "base/names.h"
#include "base/throw.h"
#include "base/timetext.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_file.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"
#include "net/verified_download.h"

namespace {

constexpr long kRequestTimeLimit = 120;
// Conflict names tried in a folder before the copy gives up.
constexpr int kMostConflictNames = 1000;
// Attempts of a revision download that the transfer cut short.
constexpr int kDownloadAttempts = 5;

std::string Text(Json object, const char* name) {
    if (object.GetType() != Json::Object || !object.Has(name)) return "";
    Json value = object.Get(name);
    return value.GetType() == Json::String ? value.ToString() : "";
}

}  // namespace

void GoogleDrive::RequireVersion(const std::string& id, const std::string& seenVersion) {
    std::unique_ptr<FileInfo> current = GetFileInfoUncached(id);
    if (!current->IsDeleted() && current->GetVersion() == seenVersion) return;
    LogPrintf("%s changed since read: revision %s, seen %s%s\n", id.c_str(),
              current->GetVersion().c_str(), seenVersion.c_str(),
              current->IsDeleted() ? ", deleted" : "");
    THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, id + " changed since it was read. ");
}

void GoogleDrive::KeepReplacedRevisions(const std::string& seenVersion, FileInfo& written) {
    const std::string id = written.GetID();
    const std::string own = written.GetVersion();
    try {
        std::vector<Json> revisions = ListRevisions(id);
        size_t seen = revisions.size();
        size_t mine = revisions.size();
        for (size_t i = 0; i < revisions.size(); ++i) {
            const std::string revision = Text(revisions[i], "id");
            if (revision == seenVersion) seen = i;
            if (!own.empty() && revision == own) mine = i;
        }
        if (seen >= mine) {
            // Without both marks in order the revisions between them are unknown: none is
            // taken for another client's.
            LogPrintf("Revisions of %s: seen %s or own %s not listed\n", id.c_str(),
                      seenVersion.c_str(), own.c_str());
            return;
        }
        const std::set<std::string> parents = written.GetParents();
        if (seen + 1 < mine && parents.empty()) {
            LogPrintf("Revisions of %s replaced, but the file has no folder to keep them in\n",
                      id.c_str());
            return;
        }
        // The folder is listed once; each copy's name is taken as it is chosen.
        std::set<std::string> taken;
        if (seen + 1 < mine) {
            std::unique_ptr<FileList> list = ListFolder(*parents.begin());
            while (list->HasMore()) taken.insert(list->Next()->GetName());
        }
        for (size_t i = seen + 1; i < mine; ++i) {
            const std::string name = FreeConflictName(written.GetName(), taken);
            LogPrintf("Upload of %s replaced revision %s of another client: kept as %s\n",
                      id.c_str(), Text(revisions[i], "id").c_str(), name.c_str());
            CopyRevision(id, revisions[i], name, *parents.begin());
        }
    } catch (const std::exception& e) {
        // The replaced content stays in the service's revision history.
        LogPrintf("Keeping the revisions of %s that the upload replaced failed: %s\n", id.c_str(),
                  e.what());
    }
}

std::vector<Json> GoogleDrive::ListRevisions(const std::string& id) {
    std::vector<Json> found;
    std::string pageToken;
    do {
        HttpClient client = revisions_list(id, pageToken);
        if (client.GetHttpCode() != 200) {
            LogPrintf("Error response\n");
            THROW_RUNTIME_ERROR(ParseErrorResponse(client, "Listing revisions failed."));
        }
        Json reply = Json::ParseString(client.GetStringResponse());
        Json revisions = reply.Get("revisions");
        if (revisions.GetType() == Json::Array) {
            const int count = revisions.GetArraySize();
            for (int i = 0; i < count; ++i) found.push_back(revisions.GetArrayIndex(i));
        }
        const std::string next = Text(reply, "nextPageToken");
        // A token that does not move on would page forever.
        if (!next.empty() && next == pageToken) THROW_RUNTIME_ERROR("Revision paging repeats.");
        pageToken = next;
    } while (!pageToken.empty());
    return found;
}

void GoogleDrive::CopyRevision(const std::string& id, Json revision, const std::string& name,
                               const std::string& parentID) {
    const std::string revisionId = Text(revision, "id");
    const std::string size = Text(revision, "size");
    // The service gives the checksum in lower case, the download's hash in upper.
    std::string md5 = Text(revision, "md5Checksum");
    std::transform(md5.begin(), md5.end(), md5.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (revisionId.empty() || md5.empty() || size.empty() || size.size() > 18 ||
        size.find_first_not_of("0123456789") != std::string::npos) {
        THROW_RUNTIME_ERROR("Revision without id, size or checksum.");
    }
    const int64_t modified = StringtoTime(Text(revision, "modifiedTime"));
    AutoFD opened;
    if (workDirFD.fd < 0) opened.fd = OpenTargetFolder(strWorkDir);
    const int folder = workDirFD.fd >= 0 ? workDirFD.fd : opened.fd;
    File_Media target;
    VerifiedDownload download(target, folder, id,
                              [this](const std::string& piece) { return GetTempPath(piece); },
                              {std::stoll(size), "MD5", md5});
    for (int attempt = 1;; ++attempt) {
        try {
            HttpClient client = revisions_get_media(id, revisionId, download);
            if (client.GetHttpCode() == 200 || client.GetHttpCode() == 206) break;
            LogPrintf("Error response\n");
            THROW_RUNTIME_ERROR(ParseErrorResponse(client, "Revision download failed."));
        } catch (const HttpException& error) {
            if (error.GetCode() != CURLE_PARTIAL_FILE || attempt >= kDownloadAttempts) throw;
            target.Update_Pos();
        }
    }
    download.CloseVerified(modified, modified, [] {});
    File_Media source(download.GetPath(), File_Media::Read);
    source.SetModifiedTime(modified);
    PutFile(source, name, parentID);
}

std::string GoogleDrive::FreeConflictName(const std::string& name, std::set<std::string>& taken) {
    for (int n = 1; n <= kMostConflictNames; ++n) {
        std::string candidate = GetConflictName(name, n);
        if (taken.insert(candidate).second) return candidate;
    }
    THROW_RUNTIME_ERROR("No free conflict name for " + name + ".");
}

// Requests -----------------------------------------------------------------------------

HttpClient GoogleDrive::revisions_list(const std::string& id, const std::string& pageToken) {
    return Send(str_base_url + FileUrl(id) +
                    "/revisions?pageSize=1000&fields=nextPageToken%2Crevisions("
                    "id%2CmodifiedTime%2Cmd5Checksum%2Csize)",
                [&](HttpClient& client) {
                    if (!pageToken.empty()) client.AddQueryString("pageToken", pageToken);
                    client.SetTimeOut(kRequestTimeLimit);
                });
}

HttpClient GoogleDrive::revisions_get_media(const std::string& id, const std::string& revisionId,
                                            VerifiedDownload& download) {
    // The download may look at each request only while it is here.
    return Send(
        str_base_url + FileUrl(id) + "/revisions/" + HttpClient::EncodeSegment(revisionId) +
            "?alt=media",
        [&](HttpClient& client) { download.Attach(client); },
        [&](HttpClient& client) { download.Finish(client); });
}
