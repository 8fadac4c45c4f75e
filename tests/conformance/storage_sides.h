#pragma once
// The sides of the storage interface that the conformance suite runs against, each behind a
// small factory. What a side does differently by its nature is declared here, so that the
// suite states the difference instead of skipping a check. A new driver joins the suite with
// one subclass of Side and its declarations, set in its constructor.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "storage/file_system.h"
#include "temp_dir.h"

class FakeService;
class MemoryFileSystem;
class ServicePushback;
class BaiduOauth;
class BaiduOtherClient;
class DropboxOauth;
class GoogleDriveOauth;
class LumoraAuth;
class OneDriveOauth;
class YandexOauth;
class YandexOtherClient;

// Sets a local file's modification time; 0 leaves it as it is.
void SetModifiedTime(const std::string& path, int64_t modifiedTime);

// The content of `id` as a download through `fs` hands it over.
std::string FetchThrough(FileSystem& fs, const std::string& id);

// How a side refuses a write: a std::system_error of this code, or, for kServiceMessage, the
// service's own message as std::runtime_error.
constexpr int kServiceMessage = 0;
// The answer of a side that takes a write into a missing parent and makes the parent (and
// any missing above it) on the way: the entry is written where the parent id says.
constexpr int kMakesParent = -1;

// How GetFile hands content back differs between sides: a cloud driver downloads into a
// temporary file of its working folder, the local folder opens the medium on the file as an
// upload source, and the in-memory side writes into the caller's medium.
class Side {
  public:
    Side();
    virtual ~Side();
    virtual FileSystem& Fs() = 0;
    // The content of a file entry, read through GetFile.
    virtual std::string Fetch(const std::string& id) = 0;
    // An id that names nothing on this side.
    virtual std::string MissingID() = 0;
    // Makes listings come in pages of iSmallPageSize entries.
    virtual void UseSmallPages() {}

    // Another client of the same storage, acting beside the driver: the service's controls,
    // the file system itself, or the in-memory store. Contents are text; times are seconds.
    // Each returns the id of the entry it made or moved.
    virtual std::string OtherFolder(const std::string& parentID, const std::string& name) = 0;
    virtual std::string OtherPut(const std::string& parentID, const std::string& name,
                                 const std::string& content, int64_t modifiedTime) = 0;
    // `count` small files named `prefix` and a five-digit number from 00000.
    virtual void OtherSeed(const std::string& parentID, const std::string& prefix, int count);
    virtual void OtherEdit(const std::string& id, const std::string& content,
                           int64_t modifiedTime) = 0;
    // An empty new parent keeps the entry in its folder.
    virtual std::string OtherMove(const std::string& id, const std::string& newName,
                                  const std::string& newParentID) = 0;
    virtual void OtherDelete(const std::string& id) = 0;
    // Every cursor of the change feed handed out so far stops being valid.
    virtual void ExpireCursors() {}

    // Bad luck on the way of a download, for the cases of sides that declare bDownloads;
    // each touches only transfers of the content of `id`.
    // The next transfer breaks off after `afterBytes` bytes; those after it run whole.
    virtual void CutDownloadOnce(const std::string& id, int64_t afterBytes);
    // Every transfer from now on breaks off after `afterBytes` bytes, and whatever the side
    // does to take it up again fails as well.
    virtual void CutDownloadForGood(const std::string& id, int64_t afterBytes);
    // The next transfer brings `body` in place of the entry's content.
    virtual void SwapDownloadBody(const std::string& id, const std::string& body);
    // The folder that GetFile downloads into.
    virtual std::string WorkDir() const { return ""; }
    // The ids that the entries in the service's trash had before they went there, for sides
    // that declare bDeletesIntoTrash.
    virtual std::vector<std::string> TrashedIDs() { return {}; }

    // --- Names ---
    // The service type whose name rules the engine's path keys follow for this side; empty
    // for a side the engine keys by bytes.
    std::string strService;
    // A name given in another Unicode form is kept (and read back) in NFC.
    bool bNormalisesNames = false;
    // Two names that differ only in case name one entry.
    bool bCaseInsensitive = false;
    // Names that the side refuses, each with the answer it refuses it with.
    std::vector<std::pair<std::string, int>> refusedNames;
    // A move onto one of those names is refused as well (else names are checked only where
    // entries are made).
    bool bMovesCheckNames = true;

    // --- Writes onto names ---
    // Two entries of one folder may share a name (the side never refuses one).
    bool bDuplicateNames = false;
    // A folder created onto an existing folder's name.
    enum ExistingFolderAnswer { ReturnsExisting, Refuses17, MakesSecond };
    ExistingFolderAnswer existingFolder = ReturnsExisting;
    // The answer to a write into a parent that does not exist, per operation: a refusal, or
    // kMakesParent.
    int iMissingParentOnFolder = 2;
    int iMissingParentOnPut = 2;
    int iMissingParentOnMove = 2;
    // UpdateFile keeps the entry's id (else it reports the new one).
    bool bUpdateKeepsID = true;
    // An id that names nothing is refused with the service's own message (std::runtime_error)
    // rather than answered as not found (2) or as a deleted entry: a service that keeps its
    // deleted entries can tell an id it never issued from one that is gone, and says so.
    bool bRefusesUnknownID = false;

    // --- Moves and deletes ---
    // Ids are paths: a move gives the entry, and everything below it, new ids.
    bool bIDsChangeWithMove = false;
    // The answer to a delete of the root.
    int iRootDeleteAnswer = 22;
    // The answer to a move of a folder into itself or below itself.
    int iMoveIntoItselfAnswer = kMoveIntoItself;
    // Delete moves the entry into the service's trash, where its owner can still get it back
    // (else the suite does not look where a deleted entry went).
    bool bDeletesIntoTrash = false;

    // --- Content ---
    // The step, in seconds, of the modification times the side keeps: a time given on upload
    // reads back less than this far from it (1: to the second).
    int64_t i64TimePrecision = 1;
    // An upload keeps the modification time given with it (else the entry carries the time
    // the service wrote it: the service takes none).
    bool bKeepsGivenTime = true;
    // The size of one upload request; 0 where the side writes in one piece.
    int64_t i64ChunkSize = 0;

    // --- Listings ---
    // Entries per listing page after UseSmallPages; 0 where the side lists in one piece.
    int iSmallPageSize = 0;

    // --- Change feed and downloads ---
    // ListChange hands out a feed (else it returns null and SupportChange is false).
    bool bHasFeed = true;
    // The change feed follows cursors over the side's own writes (else it is a watcher's).
    bool bCursorFeed = true;
    // The feed's cursors are numbers: a cursor that is none is refused as a bad argument
    // (std::invalid_argument) before any request, rather than as no longer valid (33).
    bool bNumericCursor = false;
    // GetFile downloads into a file of the side's working folder (else it hands the content
    // over another way, and the download cases do not apply).
    bool bDownloads = false;
    // A download cut part-way is taken up again and still gives the whole file (else what
    // arrived is handed back as it is).
    bool bResumesDownloads = true;
    // A download whose body is not the entry's (size or hash) is refused with kHashMismatch.
    bool bVerifiedDownloads = false;
    // The side's entries give the hash of their content (else every hash reads empty: the
    // side keeps none that it could vouch for).
    bool bEntriesHaveHash = true;
    // A verified download checks the content's hash as well as its size (else a body of the
    // right size with other bytes passes, as nothing could tell it apart).
    bool bVerifiesDownloadHash = true;

    // --- Pushback from the service ---
    // The calls that the pushback cases aim the service's replies at.
    enum class Call { Listing, Download, Upload, Delete, Move };
    // How a throttling reply says how long to wait.
    enum class RetryAfterForm { Seconds, Date };
    // The service throttles with replies that ask for a wait, and the side can make it do so
    // (ThrottleNext, TriesOf); the call waits that long and is sent again.
    bool bThrottles = false;
    // The service can refuse an access token before its time while the refresh token stays
    // good (RefuseCurrentToken, Renewals); the call renews the token once and goes on.
    bool bRefusesTokensEarly = false;
    // A write can meet a 503 whose body is empty, as a proxy in front of the service sends
    // it (FailWith503Empty): the error names the status.
    bool bMeets503Empty = false;
    // A move is refused with kNoSpace when the account is full (FillQuota).
    bool bMoveNeedsSpace = false;

    // The next `call` is answered with the service's throttling reply asking for a wait of
    // `seconds` in `form`; returns the shortest wait the reply allows before the next try.
    // The request log starts afresh, for TriesOf.
    virtual double ThrottleNext(Call call, RetryAfterForm form, int seconds);
    // When each request of `call` since the last ThrottleNext came, on the service's clock.
    virtual std::vector<double> TriesOf(Call call);
    // The service stops taking every access token given so far; the request log starts
    // afresh, for Renewals.
    virtual void RefuseCurrentToken();
    // Token renewals asked of the service since RefuseCurrentToken.
    virtual int Renewals();
    // Every `call` from now on is answered 503 with an empty body, until ClearPushback.
    virtual void FailWith503Empty(Call call);
    // The account has no space left.
    virtual void FillQuota();
    // The service answers as usual again.
    virtual void ClearPushback();

    // --- Versions ---
    // A file carries a version mark, and an update or delete given the version read is refused
    // with kChangedSinceRead once another client wrote the file (else writes are unconditional).
    bool bConditionalWrites = true;
    // A move given the version read is refused with kChangedSinceRead once another client
    // wrote the file (else the caller reads the entry afresh right before the move).
    bool bConditionalMoves = false;

  protected:
    TempDir scratch;
    // Set by a side whose service can push back; the pushback hooks go through it.
    std::unique_ptr<ServicePushback> upPushback;
};

class MemorySide : public Side {
  public:
    MemorySide();
    ~MemorySide() override;
    FileSystem& Fs() override;
    std::string Fetch(const std::string& id) override;
    std::string MissingID() override { return "id-that-never-was"; }
    void UseSmallPages() override;
    std::string OtherFolder(const std::string& parentID, const std::string& name) override;
    std::string OtherPut(const std::string& parentID, const std::string& name,
                         const std::string& content, int64_t modifiedTime) override;
    void OtherEdit(const std::string& id, const std::string& content,
                   int64_t modifiedTime) override;
    std::string OtherMove(const std::string& id, const std::string& newName,
                          const std::string& newParentID) override;
    void OtherDelete(const std::string& id) override;
    void ExpireCursors() override;
    // Content here crosses no connection: a transfer breaks off at half the content,
    // whatever `afterBytes` says, and what arrived is handed back as the whole.
    void CutDownloadForGood(const std::string& id, int64_t afterBytes) override;
    std::string WorkDir() const override { return work.Path(); }
    MemoryFileSystem& Store() { return *upFs; }

  private:
    TempDir work;
    std::unique_ptr<MemoryFileSystem> upFs;
};

// A side without a change feed, as the interface allows one: ListChange gives null.
class MemorySideWithoutFeed : public MemorySide {
  public:
    MemorySideWithoutFeed();
};

class LocalSide : public Side {
  public:
    LocalSide();
    ~LocalSide() override;
    FileSystem& Fs() override;
    std::string Fetch(const std::string& id) override;
    std::string MissingID() override { return "/no such folder"; }
    std::string OtherFolder(const std::string& parentID, const std::string& name) override;
    std::string OtherPut(const std::string& parentID, const std::string& name,
                         const std::string& content, int64_t modifiedTime) override;
    void OtherEdit(const std::string& id, const std::string& content,
                   int64_t modifiedTime) override;
    std::string OtherMove(const std::string& id, const std::string& newName,
                          const std::string& newParentID) override;
    void OtherDelete(const std::string& id) override;
    // Where an id lies in the file system.
    std::string PathOf(const std::string& id) const;

  private:
    TempDir root;
    std::unique_ptr<FileSystem> upFs;
};

class DriveSide : public Side {
  public:
    DriveSide();
    ~DriveSide() override;
    FileSystem& Fs() override;
    std::string Fetch(const std::string& id) override;
    std::string MissingID() override { return "0NoSuchDriveItem"; }
    void UseSmallPages() override;
    std::string OtherFolder(const std::string& parentID, const std::string& name) override;
    std::string OtherPut(const std::string& parentID, const std::string& name,
                         const std::string& content, int64_t modifiedTime) override;
    void OtherSeed(const std::string& parentID, const std::string& prefix, int count) override;
    void OtherEdit(const std::string& id, const std::string& content,
                   int64_t modifiedTime) override;
    std::string OtherMove(const std::string& id, const std::string& newName,
                          const std::string& newParentID) override;
    void OtherDelete(const std::string& id) override;
    void ExpireCursors() override;
    void CutDownloadOnce(const std::string& id, int64_t afterBytes) override;
    void CutDownloadForGood(const std::string& id, int64_t afterBytes) override;
    void SwapDownloadBody(const std::string& id, const std::string& body) override;
    // The fake behind the side, for cases that arm its faults.
    FakeService& Fake();
    std::string WorkDir() const override { return work.Path(); }

  private:
    FakeClock clock{1750000000};
    TestAppDir app;
    TempDir work;
    std::unique_ptr<GoogleDriveOauth> upOauth;
    std::unique_ptr<FileSystem> upFs;
};

class OneDriveSide : public Side {
  public:
    OneDriveSide();
    ~OneDriveSide() override;
    FileSystem& Fs() override;
    std::string Fetch(const std::string& id) override;
    std::string MissingID() override { return "5D33DD65C6932946!999999"; }
    void UseSmallPages() override;
    std::string OtherFolder(const std::string& parentID, const std::string& name) override;
    std::string OtherPut(const std::string& parentID, const std::string& name,
                         const std::string& content, int64_t modifiedTime) override;
    void OtherSeed(const std::string& parentID, const std::string& prefix, int count) override;
    void OtherEdit(const std::string& id, const std::string& content,
                   int64_t modifiedTime) override;
    std::string OtherMove(const std::string& id, const std::string& newName,
                          const std::string& newParentID) override;
    void OtherDelete(const std::string& id) override;
    void ExpireCursors() override;
    void CutDownloadOnce(const std::string& id, int64_t afterBytes) override;
    void CutDownloadForGood(const std::string& id, int64_t afterBytes) override;
    void SwapDownloadBody(const std::string& id, const std::string& body) override;
    std::string WorkDir() const override { return work.Path(); }

  private:
    FakeClock clock{1750000000};
    TestAppDir app;
    TempDir work;
    std::unique_ptr<OneDriveOauth> upOauth;
    std::unique_ptr<FileSystem> upFs;
};

class DropboxSide : public Side {
  public:
    DropboxSide();
    ~DropboxSide() override;
    FileSystem& Fs() override;
    std::string Fetch(const std::string& id) override;
    std::string MissingID() override { return "/no such folder"; }
    void UseSmallPages() override;
    std::string OtherFolder(const std::string& parentID, const std::string& name) override;
    std::string OtherPut(const std::string& parentID, const std::string& name,
                         const std::string& content, int64_t modifiedTime) override;
    void OtherSeed(const std::string& parentID, const std::string& prefix, int count) override;
    void OtherEdit(const std::string& id, const std::string& content,
                   int64_t modifiedTime) override;
    std::string OtherMove(const std::string& id, const std::string& newName,
                          const std::string& newParentID) override;
    void OtherDelete(const std::string& id) override;
    void ExpireCursors() override;
    void CutDownloadOnce(const std::string& id, int64_t afterBytes) override;
    void CutDownloadForGood(const std::string& id, int64_t afterBytes) override;
    void SwapDownloadBody(const std::string& id, const std::string& body) override;
    std::string WorkDir() const override { return work.Path(); }
    void FillQuota() override;

  private:
    FakeClock clock{1750000000};
    TestAppDir app;
    TempDir work;
    std::unique_ptr<DropboxOauth> upOauth;
    std::unique_ptr<FileSystem> upFs;
};

class BaiduSide : public Side {
  public:
    BaiduSide();
    ~BaiduSide() override;
    FileSystem& Fs() override;
    std::string Fetch(const std::string& id) override;
    std::string MissingID() override { return "/no such folder"; }
    void UseSmallPages() override;
    std::string OtherFolder(const std::string& parentID, const std::string& name) override;
    std::string OtherPut(const std::string& parentID, const std::string& name,
                         const std::string& content, int64_t modifiedTime) override;
    void OtherSeed(const std::string& parentID, const std::string& prefix, int count) override;
    void OtherEdit(const std::string& id, const std::string& content,
                   int64_t modifiedTime) override;
    std::string OtherMove(const std::string& id, const std::string& newName,
                          const std::string& newParentID) override;
    void OtherDelete(const std::string& id) override;
    void CutDownloadOnce(const std::string& id, int64_t afterBytes) override;
    void CutDownloadForGood(const std::string& id, int64_t afterBytes) override;
    void SwapDownloadBody(const std::string& id, const std::string& body) override;
    std::string WorkDir() const override { return work.Path(); }

  private:
    FakeClock clock{1750000000};
    TestAppDir app;
    TempDir work;
    std::unique_ptr<BaiduOauth> upOauth;
    std::unique_ptr<FileSystem> upFs;
    std::unique_ptr<BaiduOtherClient> upOther;
};

class YandexSide : public Side {
  public:
    YandexSide();
    ~YandexSide() override;
    FileSystem& Fs() override;
    std::string Fetch(const std::string& id) override;
    std::string MissingID() override { return "/no such folder"; }
    void UseSmallPages() override;
    std::string OtherFolder(const std::string& parentID, const std::string& name) override;
    std::string OtherPut(const std::string& parentID, const std::string& name,
                         const std::string& content, int64_t modifiedTime) override;
    void OtherSeed(const std::string& parentID, const std::string& prefix, int count) override;
    void OtherEdit(const std::string& id, const std::string& content,
                   int64_t modifiedTime) override;
    std::string OtherMove(const std::string& id, const std::string& newName,
                          const std::string& newParentID) override;
    void OtherDelete(const std::string& id) override;
    void CutDownloadOnce(const std::string& id, int64_t afterBytes) override;
    void CutDownloadForGood(const std::string& id, int64_t afterBytes) override;
    void SwapDownloadBody(const std::string& id, const std::string& body) override;
    std::string WorkDir() const override { return work.Path(); }
    std::vector<std::string> TrashedIDs() override;

  private:
    FakeClock clock{1750000000};
    TestAppDir app;
    TempDir work;
    std::unique_ptr<YandexOauth> upOauth;
    std::unique_ptr<FileSystem> upFs;
    std::unique_ptr<YandexOtherClient> upOther;
};

class LumoraSide : public Side {
  public:
    LumoraSide();
    ~LumoraSide() override;
    FileSystem& Fs() override;
    std::string Fetch(const std::string& id) override;
    // A uid the device never issued.
    std::string MissingID() override { return "987654321"; }
    void UseSmallPages() override;
    std::string OtherFolder(const std::string& parentID, const std::string& name) override;
    std::string OtherPut(const std::string& parentID, const std::string& name,
                         const std::string& content, int64_t modifiedTime) override;
    void OtherSeed(const std::string& parentID, const std::string& prefix, int count) override;
    void OtherEdit(const std::string& id, const std::string& content,
                   int64_t modifiedTime) override;
    std::string OtherMove(const std::string& id, const std::string& newName,
                          const std::string& newParentID) override;
    void OtherDelete(const std::string& id) override;
    void ExpireCursors() override;
    void CutDownloadOnce(const std::string& id, int64_t afterBytes) override;
    void CutDownloadForGood(const std::string& id, int64_t afterBytes) override;
    void SwapDownloadBody(const std::string& id, const std::string& body) override;
    std::string WorkDir() const override { return work.Path(); }

  private:
    FakeClock clock{1750000000};
    TestAppDir app;
    TempDir work;
    std::unique_ptr<LumoraAuth> upAuth;
    std::unique_ptr<FileSystem> upFs;
};
