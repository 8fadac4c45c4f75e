/*
 * Lists folders and the change feed one page at a time, keeping only the current page, an index
 * into it and the token for the next fetch. ListFolder and ListChange build the list objects; a
 * folder listing loads its first page while it is built, whereas a change list loads none until
 * HasMore or Next needs it. Next hands out one entry, stores its metadata in the driver's cache
 * when it is not deleted, and moves the index. Folder pages are retried with growing waits, while
 * change requests are left to fail at once.
 */
#include "googledrive/google_drive_lists.h"

#include "base/log.h"
#include "base/throw.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_file.h"

namespace {

constexpr long kRequestTimeLimit = 120;
// Six tries with five waits between them, of 1, 2, 4, 8 and 16 seconds, so 31 seconds of waiting
// at most before the last error is raised.
constexpr int kListAttempts = 6;

}  // namespace

// Requests -----------------------------------------------------------------------------

HttpClient GoogleDrive::files_list(const std::string& pageToken, const std::string& query) {
    // The query must arrive percent-encoded, as the GoogleFileList constructor leaves it, because
    // it is joined to the address as it stands.
    std::string url = str_base_url + "files?corpus=user" +
                      "&pageSize=1000&fields=kind%2CnextPageToken%2Cfiles(" + str_metadata_fields +
                      ")";
    if (!pageToken.empty()) url += "&pageToken=" + pageToken;
    if (!query.empty()) url += "&q=" + query;
    return Send(url, [](HttpClient& client) { client.SetTimeOut(kRequestTimeLimit); });
}

HttpClient GoogleDrive::change_startPageToken() {
    return Send(str_base_url + "changes/startPageToken",
                [](HttpClient& client) { client.SetTimeOut(kRequestTimeLimit); });
}

// The field list has to name both page tokens and "kind": GoogleChangeList::GetNewList rejects a
// reply without a token or with another kind.
HttpClient GoogleDrive::change(const std::string& pageToken) {
    return Send(
        str_base_url + "changes" + "?pageToken=" + pageToken +
            "&includeRemoved=true&restrictToMyDrive=true&spaces=drive" + "&fields=changes(file(" +
            str_metadata_fields +
            ")%2CfileId%2Ckind%2Cremoved%2Ctime)%2Ckind%2CnewStartPageToken%2CnextPageToken",
        [](HttpClient& client) { client.SetTimeOut(kRequestTimeLimit); });
}

// Opening ------------------------------------------------------------------------------

std::unique_ptr<FileList> GoogleDrive::ListFolder(std::string id) {
    return ListFolder(std::move(id), "");
}

std::unique_ptr<FileList> GoogleDrive::ListFolder(std::string id, std::string cursor) {
    // Quoted values are escaped: an address or folder id holding a quote must not end the
    // value early and change what the query asks.
    const std::string query = "trashed=false and " + QuoteQueryValue(id) + " in parents and " +
                              QuoteQueryValue(GetUserName()) + " in owners";
    // The first page is fetched inside this constructor, so a listing that cannot start raises
    // here and no list object is returned.
    return std::make_unique<GoogleFileList>(*this, query, std::move(cursor));
}

std::unique_ptr<ChangeList> GoogleDrive::ListChange() {
    return ListChange("");
}

std::unique_ptr<ChangeList> GoogleDrive::ListChange(std::string cursor) {
    return std::make_unique<GoogleChangeList>(*this, std::move(cursor));
}

// Folder listing -----------------------------------------------------------------------

GoogleFileList::GoogleFileList(GoogleDrive& drive, const std::string& query, std::string pageToken)
    : pDrive(drive), strQuery(HttpClient::Encode(query)), strPageToken(std::move(pageToken)) {
    GetNewList();
}

// The members change only after the status and kind have been checked, so a try that fails on
// either leaves the token alone and the next one asks for the same page.
void GoogleFileList::GetNewList() {
    for (int i = 0;; ++i) {
        LogPrintf("Getting New List\n");
        try {
            HttpClient client = pDrive.files_list(strPageToken, strQuery);
            if (client.GetHttpCode() != 200) {
                THROW_RUNTIME_ERROR(pDrive.ParseErrorResponse(client, ""));
            }
            Json reply;
            reply.Parse(client.GetStringResponse());
            if (reply.Get("kind").ToString() != "drive#fileList") {
                THROW_RUNTIME_ERROR("file_list  kind error.");
            }
            jsonFiles = reply.Get("files");
            iIndex = 0;
            // An empty token marks the last page; HasMore stops on it.
            strPageToken = reply.Has("nextPageToken") ? reply.Get("nextPageToken").ToString() : "";
            return;
        } catch (const std::runtime_error& error) {
            // The last try has i = 5. Errors that IsFinal names, such as a failed sign-in or
            // throttling, are raised at once, since waiting here would not help.
            if (i == kListAttempts - 1 || GoogleDrive::IsFinal(error)) throw;
            LogPrintf("Waitting \n");
            // A wait that reports false ends the retries with the error that led to it.
            if (!pDrive.BackOff(1 << i)) throw;
        }
    }
}

bool GoogleFileList::HasNext() {
    return iIndex < jsonFiles.GetArraySize();
}

bool GoogleFileList::HasMore() {
    // An empty page that still carries a token is not the end: ending here would make the
    // caller take the folder's remaining entries for deleted.
    while (!HasNext() && !strPageToken.empty()) {
        // Raises instead of returning false, because false would tell the caller that the folder
        // was listed completely.
        if (pDrive.IsExiting()) THROW_RUNTIME_ERROR("Listing stopped before its end.");
        GetNewList();
    }
    return HasNext();
}

std::unique_ptr<FileInfo> GoogleFileList::Next() {
    // HasMore is tried here too, so a caller may call Next alone across page borders; past the end
    // it raises.
    if (!HasNext() && !HasMore()) THROW_RUNTIME_ERROR("Out of list range.");
    Json element = jsonFiles.GetArrayIndex(iIndex);
    auto file = std::make_unique<GoogleFile>(element);
    if (!file->IsDeleted()) pDrive.Cache().Set(file->GetID(), element);
    ++iIndex;
    return file;
}

// Change feed --------------------------------------------------------------------------

GoogleChangeList::GoogleChangeList(GoogleDrive& drive, std::string cursor) : pDrive(drive) {
    // Without a cursor the feed begins at the service's present position, so earlier changes are
    // not reported. A given cursor is kept without a request, and a stale one shows only at the
    // first fetch.
    if (cursor.empty()) {
        GetStartToken();
    } else {
        strPageToken = std::move(cursor);
    }
}

void GoogleChangeList::GetStartToken() {
    HttpClient client = pDrive.change_startPageToken();
    if (client.GetHttpCode() != 200) {
        LogPrintf("GetStartToken %s\n", client.GetStringResponse().c_str());
        THROW_RUNTIME_ERROR(pDrive.ParseErrorResponse(client, ""));
    }
    Json reply;
    reply.Parse(client.GetStringResponse());
    if (reply.Get("kind").ToString() != "drive#startPageToken") THROW_RUNTIME_ERROR("kind error");
    strPageToken = reply.Get("startPageToken").ToString();
}

void GoogleChangeList::GetNewList() {
    HttpClient client = pDrive.change(strPageToken);
    if (client.GetHttpCode() != 200) {
        // This message gets a code of its own, so that the caller can tell a lost token from other
        // failures.
        const std::string message = pDrive.ParseErrorResponse(client, "");
        // The service refuses a page token it no longer knows this way.
        if (message == "Invalid Value") THROW_SYSTEM_ERROR_MSG(33, "change failed.");
        THROW_RUNTIME_ERROR(message);
    }
    Json reply;
    reply.Parse(client.GetStringResponse());
    if (reply.Get("kind").ToString() != "drive#changeList") {
        THROW_RUNTIME_ERROR("file_list  kind error.");
    }
    jsonChanges = reply.Get("changes");
    iIndex = 0;
    // With pages A and B, fetching A yields "nextPageToken" B, and fetching B yields a new start
    // token C. GetCursor then returns C, from which a later run goes on.
    if (reply.Has("nextPageToken")) {
        strPageToken = reply.Get("nextPageToken").ToString();
        LogPrintf("token%s\n", strPageToken.c_str());
    } else if (reply.Has("newStartPageToken")) {
        strPageToken = reply.Get("newStartPageToken").ToString();
    } else {
        THROW_RUNTIME_ERROR("no pagetoken");
    }
}

bool GoogleChangeList::HasNext() {
    return iIndex < jsonChanges.GetArraySize();
}

// Fetches at most one page per call. False means that this page was empty, and a later call asks
// again from the token it left.
bool GoogleChangeList::HasMore() {
    if (HasNext()) return true;
    GetNewList();
    return HasNext();
}

std::unique_ptr<FileChange> GoogleChangeList::Next() {
    if (!HasNext() && !HasMore()) THROW_RUNTIME_ERROR("Out of list range.");
    auto change = std::make_unique<GoogleChange>(jsonChanges.GetArrayIndex(iIndex));
    // A removal or a change without a file carries no metadata that could be cached.
    if (!change->IsDeleted() && change->HasFile()) {
        pDrive.Cache().Set(change->GetFileID(), change->GetFileJson());
    }
    ++iIndex;
    return change;
}
