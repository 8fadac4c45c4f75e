#include "memory_file_system.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/autofd.h"
#include "base/clock.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"
#include "net/http_client.h"
#include "net/oauth.h"
#include "net/peer_key.h"

namespace {

class MemoryFile : public FileInfo {
  public:
    MemoryFile(MemoryFileSystem::Entry entry, std::string hash)
        : entry(std::move(entry)), strHash(std::move(hash)) {}

    std::string GetID() override { return entry.strID; }
    std::string GetName() override { return entry.strName; }
    int64_t GetSize() override { return static_cast<int64_t>(entry.strContent.size()); }
    int64_t GetCreatedTime() override { return entry.i64CreatedTime; }
    int64_t GetModifiedTime() override { return entry.i64ModifiedTime; }
    std::set<std::string> GetParents() override {
        std::set<std::string> parents = entry.setMoreParents;
        if (!entry.strParent.empty()) parents.insert(entry.strParent);
        return parents;
    }
    bool IsDeleted() override { return entry.bDeleted; }
    FileType GetFileType() override { return entry.iType; }
    std::string GetHashValue(std::string type) override { return type == "MD5" ? strHash : ""; }
    bool QuickHash() override { return !strHash.empty(); }
    std::string GetVersion() override { return std::to_string(entry.i64Revision); }

  private:
    MemoryFileSystem::Entry entry;
    std::string strHash;
};

// A listing taken at once and handed out page by page; `fetch` runs before each page after
// the first, as the request for it would.
class MemoryList : public FileList {
  public:
    MemoryList(std::vector<std::unique_ptr<FileInfo>> entries, size_t pageSize,
               std::function<void()> fetch)
        : vecEntries(std::move(entries)),
          iPageSize(pageSize == 0 ? vecEntries.size() : pageSize),
          iPageEnd(std::min(iPageSize, vecEntries.size())),
          fnFetch(std::move(fetch)) {}
    bool HasNext() override { return iNext < iPageEnd; }
    bool HasMore() override {
        if (HasNext() || iPageEnd >= vecEntries.size()) return HasNext();
        fnFetch();
        iPageEnd = std::min(iPageEnd + iPageSize, vecEntries.size());
        return HasNext();
    }
    std::unique_ptr<FileInfo> Next() override {
        if (!HasNext()) return nullptr;
        return std::move(vecEntries[iNext++]);
    }
    std::string GetCursor() override { return ""; }

  private:
    std::vector<std::unique_ptr<FileInfo>> vecEntries;
    size_t iPageSize;
    size_t iPageEnd;
    std::function<void()> fnFetch;
    size_t iNext = 0;
};

class MemoryChange : public FileChange {
  public:
    MemoryChange(MemoryFileSystem::Change change, std::unique_ptr<FileInfo> info)
        : change(std::move(change)), upInfo(std::move(info)) {}
    std::string GetFileID() override { return change.strID; }
    bool IsDeleted() override { return change.bDeleted; }
    int64_t GetTime() override { return change.i64Time; }
    std::unique_ptr<FileInfo> GetFileInfo() override { return std::move(upInfo); }

  private:
    MemoryFileSystem::Change change;
    std::unique_ptr<FileInfo> upInfo;
};

// Follows the side's change log from a sequence number; the cursor is that number.
class MemoryChangeList : public ChangeList {
  public:
    MemoryChangeList(MemoryFileSystem& side, int64_t seq, std::function<void()> fetch)
        : side(side), i64Seq(seq), fnFetch(std::move(fetch)) {}
    bool HasNext() override { return iNext < vecFetched.size(); }
    bool HasMore() override {
        if (HasNext()) return true;
        fnFetch();
        vecFetched = side.ChangesAfter(i64Seq);
        iNext = 0;
        return HasNext();
    }
    std::unique_ptr<FileChange> Next() override {
        if (!HasNext()) return nullptr;
        MemoryFileSystem::Change change = vecFetched[iNext++];
        i64Seq = change.i64Seq;
        std::unique_ptr<FileInfo> info;
        if (!change.bDeleted) info = side.GetFileInfo(change.strID);
        return std::make_unique<MemoryChange>(change, std::move(info));
    }
    std::string GetCursor() override { return std::to_string(i64Seq); }
    bool HasCursor() override { return true; }

  private:
    MemoryFileSystem& side;
    int64_t i64Seq;
    std::function<void()> fnFetch;
    std::vector<MemoryFileSystem::Change> vecFetched;
    size_t iNext = 0;
};

[[noreturn]] void Raise(int code, const std::string& message) {
    throw std::system_error(code, std::system_category(), message);
}

}  // namespace

std::string MemoryMd5(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr);
    static const char* kHex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

MemoryFileSystem::MemoryFileSystem() {
    Entry root;
    root.strID = RootID();
    root.strName = "/";
    root.iType = FileInfo::Folder;
    mapEntries[root.strID] = root;
}

int64_t MemoryFileSystem::Now() const {
    return static_cast<int64_t>(ClockTime());
}

std::unique_ptr<FileInfo> MemoryFileSystem::Snapshot(const Entry& entry) const {
    Entry shown = entry;
    shown.bDeleted = entry.bDeleted || InTrash(entry);
    std::string hash;
    if (shown.iType == FileInfo::File && !shown.bDeleted) hash = MemoryMd5(shown.strContent);
    return std::make_unique<MemoryFile>(shown, hash);
}

bool MemoryFileSystem::InTrash(const Entry& entry) const {
    for (const Entry* current = &entry; current;) {
        if (current->bTrashed) return true;
        auto parent = mapEntries.find(current->strParent);
        current = parent == mapEntries.end() ? nullptr : &parent->second;
    }
    return false;
}

bool MemoryFileSystem::IsChildOf(const Entry& entry, const std::string& folderID) const {
    return entry.strParent == folderID || entry.setMoreParents.count(folderID) != 0;
}

const MemoryFileSystem::Entry& MemoryFileSystem::Existing(const std::string& id) const {
    auto it = mapEntries.find(id);
    if (it == mapEntries.end() || it->second.bDeleted || InTrash(it->second)) {
        Raise(ENOENT, id + " not found");
    }
    return it->second;
}

bool MemoryFileSystem::NameTaken(const std::string& parentID, const std::string& name) const {
    if (bAllowDuplicateNames) return false;
    for (const auto& [id, entry] : mapEntries) {
        if (!entry.bDeleted && entry.strParent == parentID && entry.strName == name) return true;
    }
    return false;
}

void MemoryFileSystem::RefuseUnlessVersion(const Entry& entry, const std::string& seenVersion) {
    if (seenVersion.empty() || seenVersion == std::to_string(entry.i64Revision)) return;
    Raise(kChangedSinceRead, entry.strID + " changed since version " + seenVersion);
}

void MemoryFileSystem::Record(const std::string& id, bool deleted) {
    Change change;
    change.i64Seq = LastSeq() + 1;
    change.strID = id;
    change.bDeleted = deleted;
    change.i64Time = Now();
    vecChanges.push_back(change);
}

void MemoryFileSystem::RecordContent(const std::string& id) {
    Record(id, false);
    mapEntries[id].i64Revision = LastSeq();
}

std::string MemoryFileSystem::NewEntry(std::string name, std::string parentID,
                                       FileInfo::FileType type, std::string content,
                                       int64_t modifiedTime) {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    const Entry& parent = Existing(parentID);
    if (parent.iType != FileInfo::Folder) Raise(ENOTDIR, parentID + " is not a folder");
    if (name.empty() || name.find('/') != std::string::npos) Raise(EINVAL, "bad name");
    if (NameTaken(parentID, name)) Raise(EEXIST, name + " exists");
    Entry entry;
    entry.strID = "id" + std::to_string(i64NextID++);
    entry.strName = std::move(name);
    entry.strParent = std::move(parentID);
    entry.iType = type;
    entry.strContent = std::move(content);
    entry.i64ModifiedTime = modifiedTime != 0 ? modifiedTime : Now();
    entry.i64CreatedTime = entry.i64ModifiedTime;
    mapEntries[entry.strID] = entry;
    Record(entry.strID, false);
    return entry.strID;
}

std::string MemoryFileSystem::AddFolder(std::string name, std::string parentID) {
    return NewEntry(std::move(name), std::move(parentID), FileInfo::Folder, "", 0);
}

std::string MemoryFileSystem::AddFile(std::string name, std::string parentID, std::string content,
                                      int64_t modifiedTime) {
    return NewEntry(std::move(name), std::move(parentID), FileInfo::File, std::move(content),
                    modifiedTime);
}

MemoryFileSystem::Entry MemoryFileSystem::Lookup(const std::string& id) const {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    auto it = mapEntries.find(id);
    if (it != mapEntries.end()) return it->second;
    Entry missing;
    missing.strID = id;
    missing.bDeleted = true;
    return missing;
}

std::string MemoryFileSystem::FindByPath(const std::string& path) const {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    std::string current = RootID();
    size_t start = 1;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        std::string name = path.substr(start, slash == std::string::npos ? slash : slash - start);
        std::string found;
        for (const auto& [id, entry] : mapEntries) {
            if (!entry.bDeleted && entry.strParent == current && entry.strName == name) found = id;
        }
        if (found.empty()) return "";
        current = found;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return current;
}

void MemoryFileSystem::ExpireCursorsBefore(int64_t seq) {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    i64OldestCursor = seq;
}

std::vector<MemoryFileSystem::Change> MemoryFileSystem::ChangesAfter(int64_t seq) const {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    std::vector<Change> changes;
    for (const auto& change : vecChanges) {
        if (change.i64Seq > seq) changes.push_back(change);
    }
    return changes;
}

int64_t MemoryFileSystem::LastSeq() const {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    return vecChanges.empty() ? 0 : vecChanges.back().i64Seq;
}

std::unique_ptr<FileInfo> MemoryFileSystem::CreatFolder(std::string name, std::string parentID) {
    Hit("CreatFolder", name);
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    for (const auto& [id, entry] : mapEntries) {
        if (bAllowDuplicateNames) break;
        if (!entry.bDeleted && entry.strParent == parentID && entry.strName == name) {
            if (entry.iType != FileInfo::Folder) Raise(EEXIST, name + " exists");
            return Snapshot(entry);
        }
    }
    return Snapshot(Lookup(AddFolder(std::move(name), std::move(parentID))));
}

std::unique_ptr<FileInfo> MemoryFileSystem::GetFileInfo(std::string id) {
    Hit("GetFileInfo", id);
    return Snapshot(Lookup(id));
}

std::unique_ptr<FileInfo> MemoryFileSystem::GetRootInfo() {
    return GetFileInfo(RootID());
}

namespace {

// Everything the medium's source still holds, as an upload would read it; a source that
// ends the request (it shrank under the declared length) fails the upload as it fails a
// request of the transfer library.
std::string ReadMedium(File_Media& media) {
    std::string content;
    char buffer[4096];
    for (;;) {
        size_t count = File_Media::Upload_Callback(buffer, 1, sizeof(buffer), &media);
        if (count == CURL_READFUNC_ABORT) {
            media.CheckSourceRead();
            Raise(EIO, "upload aborted");
        }
        if (count == 0) break;
        content.append(buffer, count);
    }
    return content;
}

}  // namespace

std::unique_ptr<FileInfo> MemoryFileSystem::GetFile(File_Media& media, std::string id) {
    const bool bShort = Hit("GetFile", id);
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    const Entry entry = Existing(id);
    if (entry.iType != FileInfo::File && entry.iType != FileInfo::OnlineDocument) {
        Raise(EISDIR, id + " has no content");
    }
    if (!strWorkDir.empty()) {
        AutoFD folder(OpenTargetFolder(strWorkDir));
        AutoFD fd;
        const std::string name = CreateExclusiveTarget(folder.fd, "memory_" + id + "_", fd);
        media.SetTarget(fd, folder.fd, name, strWorkDir + "/" + name);
    }
    std::string body = entry.strContent;
    if (bShort) body.resize(body.size() / 2);
    media.SetSize(static_cast<int64_t>(entry.strContent.size()));
    media.SetModifiedTime(entry.i64ModifiedTime);
    media.SetCreatedTime(entry.i64CreatedTime);
    size_t written = File_Media::Download_Callback(body.data(), 1, body.size(), &media);
    if (written != body.size()) Raise(EIO, "short write into the medium");
    return Snapshot(entry);
}

std::unique_ptr<FileInfo> MemoryFileSystem::PutFile(File_Media& media, std::string name,
                                                    std::string parentID) {
    Hit("PutFile", name);
    std::string content = ReadMedium(media);
    return Snapshot(Lookup(AddFile(std::move(name), std::move(parentID), std::move(content),
                                   media.GetModifiedTime())));
}

std::unique_ptr<FileInfo> MemoryFileSystem::UpdateFile(File_Media& media, std::string id,
                                                       std::string seenVersion) {
    Hit("UpdateFile", id);
    std::string content = ReadMedium(media);
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    const Entry& existing = Existing(id);
    // A service document takes uploaded content as the services convert it.
    if (existing.iType == FileInfo::Folder) Raise(EISDIR, id + " is not a file");
    const int64_t modifiedTime = media.GetModifiedTime() != 0 ? media.GetModifiedTime() : Now();
    if (fnBeforeUpdate) fnBeforeUpdate(id, modifiedTime);
    Entry& stored = mapEntries[id];
    RefuseUnlessVersion(stored, seenVersion);
    stored.strContent = std::move(content);
    stored.i64ModifiedTime = modifiedTime;
    RecordContent(id);
    return Snapshot(stored);
}

std::unique_ptr<FileInfo> MemoryFileSystem::MoveFile(std::string id, std::string newName,
                                                     std::string newParentID) {
    Hit("MoveFile", id);
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    Entry entry = Existing(id);
    if (newParentID.empty()) newParentID = entry.strParent;
    const Entry& parent = Existing(newParentID);
    if (parent.iType != FileInfo::Folder) Raise(ENOTDIR, newParentID + " is not a folder");
    // As the services refuse it: the folder would leave the tree in a loop of its own.
    for (std::string above = newParentID; !above.empty(); above = Lookup(above).strParent) {
        if (above == id) Raise(EINVAL, "The parent would create a cycle in the folder hierarchy");
    }
    if (NameTaken(newParentID, newName)) Raise(EEXIST, newName + " exists");
    Entry& stored = mapEntries[id];
    stored.strName = std::move(newName);
    stored.strParent = std::move(newParentID);
    Record(id, false);
    return Snapshot(stored);
}

std::unique_ptr<FileList> MemoryFileSystem::ListFolder(std::string id) {
    Hit("ListFolder", id);
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    const Entry& folder = Existing(id);
    if (folder.iType != FileInfo::Folder) Raise(ENOTDIR, id + " is not a folder");
    std::vector<std::unique_ptr<FileInfo>> children;
    for (const auto& [childID, entry] : mapEntries) {
        if (!entry.bDeleted && !entry.bTrashed && IsChildOf(entry, id) &&
            setUnlisted.count(childID) == 0) {
            children.push_back(Snapshot(entry));
        }
    }
    auto [first, last] = mapForeignListed.equal_range(id);
    for (auto it = first; it != last; ++it) {
        auto found = mapEntries.find(it->second);
        if (found != mapEntries.end() && !found->second.bDeleted) {
            children.push_back(Snapshot(found->second));
        }
    }
    return std::make_unique<MemoryList>(std::move(children), iPageSize,
                                        [this, id] { Hit("ListPage", id); });
}

std::unique_ptr<ChangeList> MemoryFileSystem::ListChange() {
    if (!bSupportChange) return nullptr;
    return std::make_unique<MemoryChangeList>(*this, LastSeq(), [this] { Hit("ListChange", ""); });
}

std::unique_ptr<ChangeList> MemoryFileSystem::ListChange(std::string cursor) {
    if (!bHonourCursors) return FileSystem::ListChange(std::move(cursor));
    int64_t seq = 0;
    try {
        size_t used = 0;
        seq = std::stoll(cursor, &used);
        if (used != cursor.size()) Raise(33, "bad cursor " + cursor);
    } catch (const std::logic_error&) {
        Raise(33, "bad cursor " + cursor);
    }
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    if (seq < i64OldestCursor || seq > LastSeq()) Raise(33, "expired cursor " + cursor);
    return std::make_unique<MemoryChangeList>(*this, seq, [this] { Hit("ListChange", ""); });
}

void MemoryFileSystem::AddParent(const std::string& id, const std::string& parentID) {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    Existing(id);
    if (Existing(parentID).iType != FileInfo::Folder) Raise(ENOTDIR, parentID + " not a folder");
    Entry& stored = mapEntries[id];
    if (stored.strParent != parentID) stored.setMoreParents.insert(parentID);
    Record(id, false);
}

void MemoryFileSystem::RemoveParent(const std::string& id, const std::string& parentID) {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    Existing(id);
    Entry& stored = mapEntries[id];
    if (stored.strParent == parentID) {
        if (stored.setMoreParents.empty()) Raise(EINVAL, id + " has no other parent");
        stored.strParent = *stored.setMoreParents.begin();
        stored.setMoreParents.erase(stored.setMoreParents.begin());
    } else if (stored.setMoreParents.erase(parentID) == 0) {
        Raise(ENOENT, id + " is not in " + parentID);
    }
    Record(id, false);
}

void MemoryFileSystem::Trash(const std::string& id) {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    Existing(id);
    mapEntries[id].bTrashed = true;
    Record(id, true);
}

void MemoryFileSystem::Restore(const std::string& id) {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    auto it = mapEntries.find(id);
    if (it == mapEntries.end() || !it->second.bTrashed) Raise(ENOENT, id + " not in the trash");
    it->second.bTrashed = false;
    Record(id, false);
}

void MemoryFileSystem::LeaveOutOfListings(const std::string& id) {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    setUnlisted.insert(id);
}

void MemoryFileSystem::ListAlsoIn(const std::string& folderID, const std::string& id) {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    mapForeignListed.emplace(folderID, id);
}

void MemoryFileSystem::ClearListingFaults() {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    setUnlisted.clear();
    mapForeignListed.clear();
}

std::unique_ptr<FileInfo> MemoryFileSystem::Delete(std::string id, std::string seenVersion) {
    Hit("Delete", id);
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    if (fnDeleting) fnDeleting(id);
    auto found = mapEntries.find(id);
    if (found != mapEntries.end() && !found->second.bDeleted) {
        RefuseUnlessVersion(found->second, seenVersion);
    }
    DeleteHeld(id);
    return Snapshot(Lookup(id));
}

void MemoryFileSystem::DeleteHeld(const std::string& id) {
    auto it = mapEntries.find(id);
    if (it == mapEntries.end() || it->second.bDeleted) return;
    if (id == RootID()) Raise(EPERM, "the root cannot be deleted");
    // Children go with their folder.
    std::vector<std::string> children;
    for (const auto& [childID, entry] : mapEntries) {
        if (!entry.bDeleted && entry.strParent == id) children.push_back(childID);
    }
    for (const auto& child : children) DeleteHeld(child);
    it->second.bDeleted = true;
    Record(id, true);
}

std::vector<std::string> MemoryFileSystem::DeleteTelling(const std::string& id) {
    Hit("Delete", id);
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    std::vector<std::string> contents;
    for (const auto& [entryID, entry] : mapEntries) {
        if (entry.bDeleted || entry.iType != FileInfo::File) continue;
        for (const Entry* up = &entry; up;) {
            if (up->strID == id) {
                contents.push_back(entry.strContent);
                break;
            }
            auto parent = mapEntries.find(up->strParent);
            up = parent == mapEntries.end() ? nullptr : &parent->second;
        }
    }
    DeleteHeld(id);
    return contents;
}

int64_t MemoryFileSystem::GetFreeSpace() {
    Hit("GetFreeSpace", "");
    return iTotalSpace - iUsedSpace;
}

void MemoryFileSystem::AddFault(Fault fault) {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    vecFaults.push_back(std::move(fault));
}

void MemoryFileSystem::ClearFaults() {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    vecFaults.clear();
}

bool MemoryFileSystem::Hit(const std::string& op, const std::string& key) {
    std::vector<Fault> firing;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexTree);
        for (Fault& fault : vecFaults) {
            if (fault.strOp != op || (!fault.strKey.empty() && fault.strKey != key)) continue;
            ++fault.iSeen;
            if (fault.iNth == 0 || fault.iSeen == fault.iNth) firing.push_back(fault);
        }
    }
    bool bShort = false;
    // Hooks run outside the lock's scope of this call, so that they may use the side.
    for (Fault& fault : firing) {
        switch (fault.kind) {
            case Fault::Hook:
                fault.hook();
                break;
            case Fault::ShortBody:
                bShort = true;
                break;
            case Fault::System:
                Raise(fault.iCode, fault.strText);
            case Fault::Http:
                throw HttpException(static_cast<CURLcode>(fault.iCode), fault.strText);
            case Fault::Auth:
                throw AuthFailed(fault.strText);
            case Fault::KeyChanged:
                throw PeerKeyChanged();
            case Fault::Plain:
                throw std::runtime_error(fault.strText);
        }
    }
    return bShort;
}

std::string MemoryFileSystem::AddDocument(std::string name, std::string parentID,
                                          std::string exportContent, int64_t modifiedTime) {
    return NewEntry(std::move(name), std::move(parentID), FileInfo::OnlineDocument,
                    std::move(exportContent), modifiedTime);
}

std::string MemoryFileSystem::EditFile(const std::string& id, std::string content,
                                       int64_t modifiedTime) {
    std::lock_guard<std::recursive_mutex> guard(mutexTree);
    Existing(id);
    Entry& stored = mapEntries[id];
    // No service takes content for a folder.
    if (stored.iType == FileInfo::Folder) Raise(EISDIR, stored.strName + " is a folder");
    std::string replaced = std::move(stored.strContent);
    stored.strContent = std::move(content);
    stored.i64ModifiedTime = modifiedTime;
    RecordContent(id);
    return replaced;
}
