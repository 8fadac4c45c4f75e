#include "onedrive/onedrive_lists.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/throw.h"
#include "onedrive/onedrive.h"
#include "onedrive/onedrive_file.h"

namespace {

// A page's "value" array; a page without one, or with something else in its place, raises
// before the caller's position moves past it.
Json PageEntries(const Json& reply) {
    Json entries = reply.Get("value");
    entries.GetArraySize();
    return entries;
}

}  // namespace

// Opening ------------------------------------------------------------------------------

std::unique_ptr<FileList> OneDrive::ListFolder(std::string id) {
    // Graph v1.0 takes "top" without its "$" only for some of its operations.
    return std::make_unique<OneDriveFileList>(*this, get_url_of_id(id) + "/children?$top=1000");
}

std::unique_ptr<FileList> OneDrive::ListFolder(std::string id, std::string cursor) {
    if (cursor.empty()) return ListFolder(std::move(id));
    // A cursor is a next-page address as the service gave it, its query included.
    return std::make_unique<OneDriveFileList>(*this, std::move(cursor));
}

std::unique_ptr<ChangeList> OneDrive::ListChange() {
    // The service answers this address with no entries and the link for the drive's state
    // now. It is asked at once: the caller keeps the cursor as the position before its full
    // listing, and "latest" resolved only after the listing would skip every change made
    // while it ran.
    auto feed =
        std::make_unique<OneDriveChangeList>(*this, get_url_of_id("") + "/delta?token=latest");
    feed->HasMore();
    return feed;
}

std::unique_ptr<ChangeList> OneDrive::ListChange(std::string cursor) {
    if (cursor.empty()) return ListChange();
    return std::make_unique<OneDriveChangeList>(*this, std::move(cursor));
}

// Folder listing -----------------------------------------------------------------------

OneDriveFileList::OneDriveFileList(OneDrive& drive, std::string address)
    : drive(drive), strNextLink(std::move(address)) {
    FetchPage();
}

void OneDriveFileList::FetchPage() {
    HttpClient client = drive.get(strNextLink);
    const int status = client.GetHttpCode();
    if (status != 200) {
        THROW_RUNTIME_ERROR(OneDrive::GetErrorMsgFromResponse(
            client.GetStringResponse(), "List files failed. " + std::to_string(status)));
    }
    Json reply;
    reply.Parse(client.GetStringResponse());
    Json entries = PageEntries(reply);
    Json next = reply["@odata.nextLink"];
    std::string nextLink = next ? next.ToString() : "";
    jsonPage = entries;
    iIndex = 0;
    strNextLink = std::move(nextLink);
}

bool OneDriveFileList::HasNext() {
    return iIndex < jsonPage.GetArraySize();
}

bool OneDriveFileList::HasMore() {
    // Ending at an empty page that still links on would make the caller take the folder's
    // remaining entries for deleted.
    while (!HasNext() && !strNextLink.empty()) {
        if (drive.IsExiting()) THROW_RUNTIME_ERROR("Listing stopped before its end.");
        FetchPage();
    }
    return HasNext();
}

std::unique_ptr<FileInfo> OneDriveFileList::Next() {
    if (!HasNext() && !HasMore()) THROW_RUNTIME_ERROR("Out of list range.");
    Json entry = jsonPage.GetArrayIndex(iIndex);
    ++iIndex;
    auto file = std::make_unique<OneDriveFile>(entry);
    drive.Cache().Set(file->GetID(), entry);
    return file;
}

// Change feed --------------------------------------------------------------------------

OneDriveChange::OneDriveChange(OneDrive& drive, Json entry)
    : drive(drive), strID(entry.Get("id").ToString()), bDeleted(entry.Has("deleted")) {
    if (bDeleted) {
        i64Time = ClockTime();
    } else {
        jsonItem = entry;
    }
}

std::unique_ptr<FileInfo> OneDriveChange::GetFileInfo() {
    if (bDeleted) return nullptr;
    auto file = std::make_unique<OneDriveFile>(jsonItem);
    // A folder's record in the feed is whole; a file's may lack what a read of it gives.
    if (file->GetFileType() == FileInfo::Folder) return file;
    return drive.GetFileInfo(strID);
}

void OneDriveChangeRepeats::Check(const std::string& cursor, const Json& page) {
    std::lock_guard<std::mutex> guard(mutexRecord);
    if (page.GetArraySize() == 0) {
        iSameChangeListCount = 0;
        return;
    }
    std::string text = page.ToJsonString(false);
    if (cursor != strLastChangeListToken && text == strLastChangeListRes) {
        ++iSameChangeListCount;
        LogPrintf("change list response same data. %d\n", iSameChangeListCount);
        if (iSameChangeListCount > kMaxRepeats) {
            THROW_SYSTEM_ERROR_MSG(33, "change list response same data.");
        }
    } else {
        iSameChangeListCount = 0;
    }
    strLastChangeListToken = cursor;
    strLastChangeListRes = std::move(text);
}

OneDriveChangeList::OneDriveChangeList(OneDrive& drive, std::string cursor)
    : drive(drive), strCursor(std::move(cursor)) {}

void OneDriveChangeList::FetchPage() {
    // A stored cursor that is no address of the service can only be listed afresh; sent as
    // it stands it would hand the account's token to whatever host it names.
    if (!drive.IsServiceAddress(strCursor)) {
        LogPrintf("The change cursor is no address of the service\n");
        THROW_SYSTEM_ERROR_MSG(33, "change failed.");
    }
    HttpClient client = drive.get(strCursor);
    const int status = client.GetHttpCode();
    if (status != 200) {
        const std::string message = OneDrive::GetErrorMsgFromResponse(
            client.GetStringResponse(), "List changes failed. " + std::to_string(status));
        // The service's ways of saying that it no longer knows the cursor.
        if (message == "Bad Argument" || status == 410 || status == 400) {
            THROW_SYSTEM_ERROR_MSG(33, "change failed.");
        }
        THROW_RUNTIME_ERROR(message);
    }
    Json reply;
    reply.Parse(client.GetStringResponse());
    Json entries = PageEntries(reply);
    std::string cursor = strCursor;
    if (Json next = reply["@odata.nextLink"]) {
        cursor = next.ToString();
    } else if (Json delta = reply["@odata.deltaLink"]) {
        cursor = delta.ToString();
    }
    drive.ChangeRepeats().Check(strCursor, entries);
    jsonPage = entries;
    iIndex = 0;
    strCursor = std::move(cursor);
}

bool OneDriveChangeList::HasNext() {
    return iIndex < jsonPage.GetArraySize();
}

bool OneDriveChangeList::HasMore() {
    if (HasNext()) return true;
    FetchPage();
    return HasNext();
}

std::unique_ptr<FileChange> OneDriveChangeList::Next() {
    if (!HasNext() && !HasMore()) THROW_RUNTIME_ERROR("Out of list range.");
    Json entry = jsonPage.GetArrayIndex(iIndex);
    ++iIndex;
    auto change = std::make_unique<OneDriveChange>(drive, entry);
    drive.Cache().RemoveFileInfo(change->GetFileID());
    return change;
}
