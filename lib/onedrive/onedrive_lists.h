#pragma once
// A folder listing over the paged children of a driveItem, and the change feed over the
// drive's delta pages. Listed entries refresh the driver's item cache; changed entries leave
// it, so that the next read of a changed item asks the service.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "storage/file_system.h"

class OneDrive;

class OneDriveFileList : public FileList {
  public:
    // `address` is a complete page address; the first page is fetched before this returns.
    OneDriveFileList(OneDrive& drive, std::string address);

    bool HasNext() override;
    // Fetches further pages while none of their entries is at hand and a next page is left:
    // the service may answer an empty page before the listing's end.
    bool HasMore() override;
    std::unique_ptr<FileInfo> Next() override;
    ~OneDriveFileList() override = default;
    // The next page's address; empty once the last page was fetched.
    std::string GetCursor() override { return strNextLink; }

  private:
    void FetchPage();

    OneDrive& drive;
    std::string strNextLink;
    Json jsonPage{Json::Array};
    int iIndex = 0;
};

class OneDriveChange : public FileChange {
  public:
    OneDriveChange(OneDrive& drive, Json entry);

    std::string GetFileID() override { return strID; }
    bool IsDeleted() override { return bDeleted; }
    // When the deletion was seen; 0 for an entry that is not deleted.
    int64_t GetTime() override { return i64Time; }
    // None for a deleted entry; a folder as the feed gave it; anything else read anew.
    std::unique_ptr<FileInfo> GetFileInfo() override;
    ~OneDriveChange() override = default;

  private:
    OneDrive& drive;
    Json jsonItem{nullptr};
    std::string strID;
    bool bDeleted = false;
    int64_t i64Time = 0;
};

// The feed's test for the same batch of changes answered again and again under new
// addresses, which would otherwise be followed for ever. One per driver: each sync task
// builds its own driver, so tasks that follow one drive do not take each other's pages for
// repeats.
class OneDriveChangeRepeats {
  public:
    // How many repeats in a row the feed bears; the next one ends the cursor's life.
    static constexpr int kMaxRepeats = 5;

    // Takes the page fetched from `cursor`; raises code 33 at one repeat too many.
    void Check(const std::string& cursor, const Json& page);

  private:
    std::mutex mutexRecord;
    std::string strLastChangeListToken;
    std::string strLastChangeListRes;
    int iSameChangeListCount = 0;
};

class OneDriveChangeList : public ChangeList {
  public:
    // `cursor` is the complete address of the next delta page.
    OneDriveChangeList(OneDrive& drive, std::string cursor);

    bool HasNext() override;
    // Every call on a used-up page fetches the page at the cursor.
    bool HasMore() override;
    std::unique_ptr<FileChange> Next() override;
    ~OneDriveChangeList() override = default;
    // The address that the next fetch will use.
    std::string GetCursor() override { return strCursor; }
    bool HasCursor() override { return true; }

  private:
    void FetchPage();

    OneDrive& drive;
    std::string strCursor;
    Json jsonPage{Json::Array};
    int iIndex = 0;
};
