#pragma once
// The storage contract that every side of a sync task implements: the local folder and each
// cloud driver. The sync engine and the file index see both sides only through these classes.
//
// Ids are opaque strings chosen by the side; sizes are bytes and times seconds since the
// epoch, both signed 64-bit. Operations that make objects hand the caller an owning pointer.
// Failures are exceptions; codes that callers tell apart travel as std::system_error
// (2 not found, 11 changed during download, 16 the service kept throttling the request past
// the longest wait: kThrottled of net/throttle.h, 17 already exists, 22 a folder moved into
// itself or below itself: kMoveIntoItself, 28 not enough space, 33 cursor no longer valid,
// 74 the content differs from the service's hash: kHashMismatch, 84 a name the service does
// not allow: kNameRefused, 116 the entry is no longer the version the caller read:
// kChangedSinceRead). Only 17, 2 and 33 ask the caller to list again.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

class File_Media;
class ConnectionUserInfo;

// A write or delete given the version the caller read found the entry changed since: another
// client wrote it. Nothing was written; the caller reads the entry again and decides again.
inline constexpr int kChangedSinceRead = 116;
// The service does not allow the entry's name (a character, a length or a reserved name):
// sending it again cannot pass, so the caller sets the entry aside.
inline constexpr int kNameRefused = 84;
// A folder cannot be moved into itself or below itself.
inline constexpr int kMoveIntoItself = 22;
// The bytes that arrived do not match the hash the service gives for the entry.
inline constexpr int kHashMismatch = 74;
// Not enough space where the write goes.
inline constexpr int kNoSpace = 28;

class FileInfo {
  public:
    // Stored as an int in the index and in settings.
    enum FileType {
        File = 0,
        Folder = 1,
        // A service document without downloadable content of its own.
        OnlineDocument = 2,
        // Devices, pipes, sockets, or items a service calls neither file nor folder.
        Other = 3,
    };

    virtual std::string GetID() = 0;
    // May be empty for an entry that no longer exists.
    virtual std::string GetName() = 0;
    virtual int64_t GetSize() = 0;
    virtual int64_t GetCreatedTime() = 0;
    virtual int64_t GetModifiedTime() = 0;
    // Ids of the parent folders; empty for the root.
    virtual std::set<std::string> GetParents() = 0;
    virtual bool IsDeleted() = 0;
    virtual FileType GetFileType() = 0;
    virtual ~FileInfo() {}
    // "MD5", "SHA1", "QXOR" or "DROPBOX"; empty where the side has none.
    virtual std::string GetHashValue(std::string type) = 0;
    // A hash of the side's type is at hand without reading the content.
    virtual bool QuickHash() = 0;
    // Ids are paths, so moving a folder changes the ids of everything below it.
    virtual bool IsIDPath();
    // The side's mark of this version of the entry (a revision, an entity tag, a content hash
    // with the service's time); it changes with every write. Empty where the side has none.
    virtual std::string GetVersion();
};

class FileList {
  public:
    // An entry is ready; never does I/O.
    virtual bool HasNext() = 0;
    // Like HasNext, but first fetches the next page when the current one is used up.
    virtual bool HasMore() = 0;
    virtual std::unique_ptr<FileInfo> Next() = 0;
    virtual ~FileList() {}
    // Where the listing could be resumed; empty where the side cannot resume.
    virtual std::string GetCursor() = 0;
};

class FileChange {
  public:
    virtual std::string GetFileID() = 0;
    virtual bool IsDeleted() = 0;
    virtual int64_t GetTime() = 0;
    // The entry after the change; null for a deletion.
    virtual std::unique_ptr<FileInfo> GetFileInfo() = 0;
    virtual ~FileChange() {}
};

class ChangeList {
  public:
    virtual bool HasNext() = 0;
    // Like HasNext, but first asks the side for further changes; may do I/O or wait.
    virtual bool HasMore() = 0;
    // Null when nothing is left.
    virtual std::unique_ptr<FileChange> Next() = 0;
    virtual ~ChangeList() {}
    // Where the feed continues after the changes fetched so far.
    virtual std::string GetCursor();
    virtual bool HasCursor() = 0;
};

class FileSystem {
  public:
    FileSystem();

    virtual int64_t GetTotalSpace() = 0;
    virtual int64_t GetFreeSpace() = 0;
    virtual int64_t GetUsedSpace() = 0;
    virtual std::string GetUserName() = 0;
    // The account's figures from the four queries above, asked in the order total, used,
    // free, name.
    virtual ConnectionUserInfo GetConnectionUserInfo();
    virtual ~FileSystem() {}
    virtual bool SupportHash(std::string type) = 0;
    virtual std::string DefaultHashType() = 0;
    virtual bool SupportChange() = 0;
    virtual bool CaseSensitive();
    virtual std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) = 0;
    virtual std::unique_ptr<FileInfo> GetFileInfo(std::string id) = 0;
    virtual std::unique_ptr<FileInfo> GetRootInfo() = 0;
    // Reads the file's content into the medium.
    virtual std::unique_ptr<FileInfo> GetFile(File_Media& media, std::string id) = 0;
    virtual std::unique_ptr<FileInfo> PutFile(File_Media& media, std::string name,
                                              std::string parentID) = 0;
    // A non-empty `seenVersion` (GetVersion of the entry as the caller read it) makes the write
    // conditional: when the entry is no longer that version, nothing is written and the call
    // raises kChangedSinceRead. Sides whose service has a precondition send it; the others
    // read the entry again right before the request that commits the write.
    virtual std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id,
                                                 std::string seenVersion = "") = 0;
    // An empty new parent keeps the entry in its folder.
    virtual std::unique_ptr<FileInfo> MoveFile(std::string id, std::string newName,
                                               std::string newParentID) = 0;
    // MoveFile conditional on `seenVersion` as for UpdateFile, on sides whose service takes a
    // precondition for a move: when the entry is no longer that version, nothing moves and the
    // call raises kChangedSinceRead. The other sides move as MoveFile does; their caller reads
    // the entry afresh right before.
    virtual std::unique_ptr<FileInfo> MoveFileIfUnchanged(std::string id, std::string newName,
                                                          std::string newParentID,
                                                          std::string seenVersion);
    virtual std::unique_ptr<FileList> ListFolder(std::string id) = 0;
    virtual std::unique_ptr<FileList> ListFolder(std::string id, std::string cursor);
    // A side without a change feed may return null. The new feed's cursor is a position of
    // the feed as it stands when the call returns: a change made after it comes through a feed
    // opened at that cursor, however late it is opened.
    virtual std::unique_ptr<ChangeList> ListChange() = 0;
    virtual std::unique_ptr<ChangeList> ListChange(std::string cursor);
    // The entry as it was, marked deleted. `seenVersion` as for UpdateFile.
    virtual std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") = 0;
    // The entry as the side holds it now, past any cache the side keeps; what the engine
    // reads just before it deletes or overwrites. Sides without a cache read as usual.
    virtual std::unique_ptr<FileInfo> GetFileInfoUncached(std::string id);
    virtual void SetRunningFlag(std::atomic<bool>* flag);
    // The owner's run flag was cleared, or the process is stopping.
    virtual bool IsExiting();

  protected:
    // The owner's run flag, not owned; null until SetRunningFlag.
    std::atomic<bool>* pRunningFlag;
};
