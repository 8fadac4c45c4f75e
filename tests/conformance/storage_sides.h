#pragma once
// The sides of the storage interface that the conformance suite runs against, each behind a
// small factory. What a side does differently by its nature is declared here, so that the
// suite states the difference instead of skipping a check.

#include <memory>
#include <string>

#include "fake_clock.h"
#include "storage/file_system.h"
#include "temp_dir.h"

class MemoryFileSystem;
class GoogleDriveOauth;

// How GetFile hands content back differs between sides: a cloud driver downloads into a
// temporary file of its working folder, the local folder opens the medium on the file as an
// upload source, and the in-memory side writes into the caller's medium.
class Side {
  public:
    virtual ~Side() = default;
    virtual FileSystem& Fs() = 0;
    // The content of a file entry, read through GetFile.
    virtual std::string Fetch(const std::string& id) = 0;
    // An id that names nothing on this side.
    virtual std::string MissingID() = 0;
    // Makes listings come in pages much smaller than the suite's folders.
    virtual void UseSmallPages() {}

    // Two entries of one folder may share a name (the side never refuses one).
    bool bDuplicateNames = false;
    // A missing parent is refused with std::system_error code 2 (else with the service's
    // message as std::runtime_error).
    bool bMissingParentIsCode2 = true;
    // The change feed follows cursors over the side's own writes (else it is a watcher's).
    bool bCursorFeed = true;

  protected:
    TempDir scratch;
};

class MemorySide : public Side {
  public:
    MemorySide();
    ~MemorySide() override;
    FileSystem& Fs() override;
    std::string Fetch(const std::string& id) override;
    std::string MissingID() override { return "id-that-never-was"; }

  private:
    std::unique_ptr<MemoryFileSystem> upFs;
};

class LocalSide : public Side {
  public:
    LocalSide();
    ~LocalSide() override;
    FileSystem& Fs() override;
    std::string Fetch(const std::string& id) override;
    std::string MissingID() override { return "/no such folder"; }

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

  private:
    FakeClock clock{1750000000};
    TestAppDir app;
    TempDir work;
    std::unique_ptr<GoogleDriveOauth> upOauth;
    std::unique_ptr<FileSystem> upFs;
};
