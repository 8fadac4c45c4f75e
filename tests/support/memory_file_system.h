#pragma once
// An in-memory storage side with opaque ids, a change feed with cursors and MD5 hashes, for
// tests of code that sees a side only through the storage interface. Only the slots that a
// test needs to reach the base defaults are left to the base (cursor forms, run flag, case
// sensitivity, account information).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "storage/file_system.h"

class MemoryFileSystem : public FileSystem {
  public:
    struct Entry {
        std::string strID;
        std::string strName;
        std::string strParent;  // empty for the root
        FileInfo::FileType iType = FileInfo::File;
        std::string strContent;
        int64_t i64ModifiedTime = 0;
        int64_t i64CreatedTime = 0;
        bool bDeleted = false;
        // Further parents, as services that file one entry in several folders keep them.
        std::set<std::string> setMoreParents;
        // In the trash: it and everything below it read as deleted until restored.
        bool bTrashed = false;
        // The change that last wrote the entry's content: its version mark.
        int64_t i64Revision = 0;
    };
    struct Change {
        int64_t i64Seq = 0;
        std::string strID;
        bool bDeleted = false;
        int64_t i64Time = 0;
    };

    // A failure or hook armed for an operation ("GetFile", "PutFile", "UpdateFile", "Delete",
    // "MoveFile", "CreatFolder", "GetFileInfo", "GetFreeSpace", "ListFolder", "ListPage",
    // "ListChange") on an id or a name. "ListPage" fires on the folder's id before each page
    // after the first; "ListChange" fires before each fetch of further changes.
    struct Fault {
        // KeyChanged: the other device showed another key than its sign-in recorded.
        enum Kind { System, Http, Auth, KeyChanged, Plain, ShortBody, Hook };
        std::string strOp;
        std::string strKey;  // the id or the name the call names; empty: any
        int iNth = 0;        // 0: every matching call; n: only the nth
        Kind kind = System;
        int iCode = 0;  // system error or transfer library code
        std::string strText = "fault";
        // Hook: runs just before the operation, to change a side meanwhile.
        std::function<void()> hook;
        int iSeen = 0;
    };

    MemoryFileSystem();

    void AddFault(Fault fault);
    void ClearFaults();
    // A service document whose download is `exportContent`.
    std::string AddDocument(std::string name, std::string parentID, std::string exportContent,
                            int64_t modifiedTime = 0);
    // Replaces a file's content as an edit on the service would; returns the content replaced.
    std::string EditFile(const std::string& id, std::string content, int64_t modifiedTime);

    // Test set-up: adds an entry directly (recorded in the feed like any other change).
    std::string AddFolder(std::string name, std::string parentID);
    std::string AddFile(std::string name, std::string parentID, std::string content,
                        int64_t modifiedTime = 0);
    // Snapshot of an entry; a default Entry with bDeleted set when the id is unknown.
    Entry Lookup(const std::string& id) const;
    // The id of the entry at "/a/b" below the root, or empty.
    std::string FindByPath(const std::string& path) const;
    // Cursors older than this sequence number are refused with code 33.
    void ExpireCursorsBefore(int64_t seq);
    // Files an entry in one more folder, or takes it out of one (of several).
    void AddParent(const std::string& id, const std::string& parentID);
    void RemoveParent(const std::string& id, const std::string& parentID);
    // Moves an entry to the trash and back; the feed reports the entry itself only.
    void Trash(const std::string& id);
    void Restore(const std::string& id);
    // Listing faults of some services: an entry that reads as alive but that no listing
    // shows, and an entry shown in the listing of a folder that is not among its parents.
    void LeaveOutOfListings(const std::string& id);
    void ListAlsoIn(const std::string& folderID, const std::string& id);
    // Listings show every entry in its folders again.
    void ClearListingFaults();
    std::string RootID() const { return "root"; }

    int64_t iTotalSpace = 1000000;
    int64_t iUsedSpace = 0;
    std::string strUserName = "memory-user";
    // When clear, ListChange(cursor) is the base slot that ignores the cursor.
    bool bHonourCursors = true;
    // When clear, the side has no change feed (ListChange gives null).
    bool bSupportChange = true;
    // Entries per listing page; 0 puts every entry on one page.
    size_t iPageSize = 0;
    // As some services allow: a new entry never clashes with a name in its folder.
    bool bAllowDuplicateNames = false;
    // Called with the tree's lock held just before UpdateFile writes over the file `id`, with
    // the time the new content takes: what it replaces is then exactly what the file holds.
    std::function<void(const std::string& id, int64_t i64NewTime)> fnBeforeUpdate;
    // The same for Delete, before it takes `id` and what lies below it.
    std::function<void(const std::string& id)> fnDeleting;
    // When set, GetFile writes into a temporary file of its own created here, as drivers do;
    // when not, into whatever target the medium already has.
    std::string strWorkDir;

    int64_t GetTotalSpace() override { return iTotalSpace; }
    int64_t GetFreeSpace() override;
    int64_t GetUsedSpace() override { return iUsedSpace; }
    std::string GetUserName() override { return strUserName; }
    bool SupportHash(std::string type) override { return type == "MD5"; }
    std::string DefaultHashType() override { return "MD5"; }
    bool SupportChange() override { return bSupportChange; }
    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override;
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override;
    std::unique_ptr<FileInfo> GetRootInfo() override;
    std::unique_ptr<FileInfo> GetFile(File_Media& media, std::string id) override;
    std::unique_ptr<FileInfo> PutFile(File_Media& media, std::string name,
                                      std::string parentID) override;
    std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id,
                                         std::string seenVersion = "") override;
    std::unique_ptr<FileInfo> MoveFile(std::string id, std::string newName,
                                       std::string newParentID) override;
    using FileSystem::ListFolder;
    std::unique_ptr<FileList> ListFolder(std::string id) override;
    std::unique_ptr<ChangeList> ListChange() override;
    std::unique_ptr<ChangeList> ListChange(std::string cursor) override;
    std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") override;
    // A user's delete: returns the contents of the files it takes, read in the same step, so
    // that a write landing just before is among them.
    std::vector<std::string> DeleteTelling(const std::string& id);

    // Changes after `seq`, and the sequence number of the last one.
    std::vector<Change> ChangesAfter(int64_t seq) const;
    int64_t LastSeq() const;

  private:
    // Fires the armed faults of `op` on `key`; true when the body is to come out short.
    bool Hit(const std::string& op, const std::string& key);
    // Delete's body; the caller holds the tree's lock.
    void DeleteHeld(const std::string& id);
    std::unique_ptr<FileInfo> Snapshot(const Entry& entry) const;
    // The entry or a folder above it is in the trash.
    bool InTrash(const Entry& entry) const;
    bool IsChildOf(const Entry& entry, const std::string& folderID) const;
    std::string NewEntry(std::string name, std::string parentID, FileInfo::FileType type,
                         std::string content, int64_t modifiedTime);
    // Raises kChangedSinceRead when a version was given and the entry is no longer at it.
    void RefuseUnlessVersion(const Entry& entry, const std::string& seenVersion);
    void Record(const std::string& id, bool deleted);
    // A change of the entry's content, which gives it a new version; moves keep the version,
    // as a content tag does.
    void RecordContent(const std::string& id);
    const Entry& Existing(const std::string& id) const;
    bool NameTaken(const std::string& parentID, const std::string& name) const;
    int64_t Now() const;

    mutable std::recursive_mutex mutexTree;
    std::map<std::string, Entry> mapEntries;
    std::vector<Change> vecChanges;
    int64_t i64NextID = 1;
    int64_t i64OldestCursor = 0;
    std::vector<Fault> vecFaults;
    std::set<std::string> setUnlisted;
    std::multimap<std::string, std::string> mapForeignListed;
};

// MD5 of `content` in the upper-case hex form of the local file hashes.
std::string MemoryMd5(const std::string& content);
