#include "dropbox/dropbox_lists.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/throw.h"
#include "dropbox/dropbox.h"
#include "dropbox/dropbox_file.h"

namespace {

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A page's "entries" array; a page without one raises before the list moves past it.
Json PageEntries(const Json& reply) {
    Json entries = reply.Get("entries");
    entries.GetArraySize();
    return entries;
}

// The failures that listing and feed tell apart alike.
[[noreturn]] void ThrowListError(const std::string& message, const std::string& body) {
    if (Contains(message, "invalid_access_token/")) {
        THROW_LOGGED(AuthFailed("change failed."), "Throw AuthFailed change failed.\n");
    }
    if (Contains(message, "invalid_root/")) {
        THROW_LOGGED(Dropbox::InvalidRoot(message), "Throw InvalidRoot %s\n", message.c_str());
    }
    if (body.empty()) {
        THROW_LOGGED(HttpException(message), "Throw HttpException %s\n", message.c_str());
    }
    THROW_RUNTIME_ERROR(message);
}

}  // namespace

// Opening ------------------------------------------------------------------------------

std::unique_ptr<FileList> Dropbox::ListFolder(std::string id) {
    return std::make_unique<DropboxFileList>(*this, std::move(id), "");
}

std::unique_ptr<FileList> Dropbox::ListFolder(std::string id, std::string cursor) {
    return std::make_unique<DropboxFileList>(*this, std::move(id), std::move(cursor));
}

std::unique_ptr<ChangeList> Dropbox::ListChange() {
    return std::make_unique<DropboxChangeList>(*this, "");
}

std::unique_ptr<ChangeList> Dropbox::ListChange(std::string cursor) {
    return std::make_unique<DropboxChangeList>(*this, std::move(cursor));
}

// Folder listing -----------------------------------------------------------------------

DropboxFileList::DropboxFileList(Dropbox& drive, std::string path, std::string cursor)
    : drive(drive), strCursor(std::move(cursor)), strPath(std::move(path)) {
    GetNewList();
}

void DropboxFileList::GetNewList() {
    HttpClient client = strCursor.empty() ? drive.list_folder(strPath, false)
                                          : drive.list_folder_continue(strCursor);
    const int status = client.GetHttpCode();
    const std::string& body = client.GetStringResponse();
    if (status != 200) {
        // A locked folder is not an empty one: the caller would take its entries for gone.
        ThrowListError(
            drive.GetErrorMsgFromResponse(body, "List files failed. " + std::to_string(status)),
            body);
    }
    Json reply;
    reply.Parse(body);
    Json entries = PageEntries(reply);
    Json cursor = reply["cursor"];
    std::string nextCursor = cursor ? cursor.ToString() : "";
    const bool bMore = reply.Get("has_more").ToBoolean();
    jsonEntries = entries;
    iIndex = 0;
    strCursor = std::move(nextCursor);
    bHasMore = bMore;
}

bool DropboxFileList::HasNext() {
    return iIndex < jsonEntries.GetArraySize();
}

bool DropboxFileList::HasMore() {
    // Ending at an empty page that still has more would make the caller take the folder's
    // remaining entries for deleted.
    while (!HasNext() && bHasMore) {
        if (drive.IsExiting()) THROW_RUNTIME_ERROR("Listing stopped before its end.");
        GetNewList();
    }
    return HasNext();
}

std::unique_ptr<FileInfo> DropboxFileList::Next() {
    if (!HasNext() && !HasMore()) THROW_RUNTIME_ERROR("Out of list range.");
    auto file = std::make_unique<DropboxFile>(jsonEntries.GetArrayIndex(iIndex));
    ++iIndex;
    return file;
}

// Change feed --------------------------------------------------------------------------

DropboxChange::DropboxChange(Json entry)
    : strID(entry.Get("path_lower").ToString()),
      bDeleted(entry.Get(".tag").ToString() == "deleted"),
      i64Time(ClockTime()) {
    if (!bDeleted) {
        jsonEntry = entry;
        bHasEntry = true;
    }
}

std::unique_ptr<FileInfo> DropboxChange::GetFileInfo() {
    if (!bHasEntry) return nullptr;
    return std::make_unique<DropboxFile>(jsonEntry);
}

DropboxChangeList::DropboxChangeList(Dropbox& drive, std::string cursor)
    : drive(drive), strCursor(std::move(cursor)) {
    if (!strCursor.empty()) return;
    HttpClient client = drive.list_folder_get_latest_cursor("/");
    const int status = client.GetHttpCode();
    if (status != 200) {
        THROW_RUNTIME_ERROR(drive.GetErrorMsgFromResponse(
            client.GetStringResponse(), "List files failed. " + std::to_string(status)));
    }
    Json reply;
    reply.Parse(client.GetStringResponse());
    strCursor = reply.Get("cursor").ToString();
}

void DropboxChangeList::GetNewList() {
    HttpClient client = drive.list_folder_continue(strCursor);
    const int status = client.GetHttpCode();
    const std::string& body = client.GetStringResponse();
    if (status != 200) {
        const std::string message =
            drive.GetErrorMsgFromResponse(body, "List failed. " + std::to_string(status));
        // The service no longer knows the cursor: the caller lists afresh.
        if (Contains(body, "Invalid \"cursor\" parameter") || Contains(message, "reset/")) {
            THROW_SYSTEM_ERROR_MSG(33, "change failed.");
        }
        ThrowListError(message, body);
    }
    Json reply;
    reply.Parse(body);
    Json entries = PageEntries(reply);
    std::string cursor = reply.Get("cursor").ToString();
    jsonEntries = entries;
    iIndex = 0;
    strCursor = std::move(cursor);
}

bool DropboxChangeList::HasNext() {
    return iIndex < jsonEntries.GetArraySize();
}

bool DropboxChangeList::HasMore() {
    if (HasNext()) return true;
    GetNewList();
    return HasNext();
}

std::unique_ptr<FileChange> DropboxChangeList::Next() {
    if (!HasNext() && !HasMore()) THROW_RUNTIME_ERROR("Out of list range.");
    auto change = std::make_unique<DropboxChange>(jsonEntries.GetArrayIndex(iIndex));
    ++iIndex;
    return change;
}
