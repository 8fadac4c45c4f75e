#pragma once
// Google Drive items and change records as the storage contract sees them: folders, plain
// files with a size and an MD5 checksum, and Google documents, which have no content of
// their own and are offered as office or image files with an extension added to the name.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/json.h"
#include "storage/file_system.h"

class GoogleFile : public FileInfo {
  public:
    // From a file resource; raises when a required field is missing or malformed.
    explicit GoogleFile(Json file);
    // The entry of an id the service does not know: deleted, type 0, empty otherwise.
    explicit GoogleFile(std::string id);

    std::string GetID() override { return strID; }
    std::string GetName() override { return strName; }
    int64_t GetSize() override { return i64Size; }
    int64_t GetCreatedTime() override { return i64CreatedTime; }
    int64_t GetModifiedTime() override { return i64ModifiedTime; }
    std::set<std::string> GetParents() override { return setParents; }
    bool IsDeleted() override { return bDeleted; }
    FileType GetFileType() override { return static_cast<FileType>(iFileType); }
    ~GoogleFile() override = default;
    std::string GetHashValue(std::string type) override;
    // The checksum comes with the metadata.
    bool QuickHash() override { return true; }
    // The head revision's id: it changes with each new content and with nothing else, so a
    // rename by another client does not count as a write. Folders and Google documents have
    // none.
    std::string GetVersion() override { return strHeadRevision; }

    // Classifies a MIME type into iFileType; a Google document also gets its export type
    // and the matching extension on its name.
    int FindType(const std::string& mimeType);
    std::string GetExportMime() const { return strExportMime; }

  private:
    std::string strID;
    std::string strName;
    std::string strMD5;
    std::string strExportMime;
    std::string strHeadRevision;
    int64_t i64Size = 0;
    int64_t i64ModifiedTime = 0;
    int64_t i64CreatedTime = 0;
    bool bDeleted = false;
    int iFileType = 0;
    std::set<std::string> setParents;
};

class GoogleChange : public FileChange {
  public:
    explicit GoogleChange(Json change);

    std::string GetFileID() override { return strFileID; }
    bool IsDeleted() override { return bDeleted; }
    int64_t GetTime() override { return i64Time; }
    // Null when the record carries no file resource.
    std::unique_ptr<FileInfo> GetFileInfo() override;
    ~GoogleChange() override = default;

    bool HasFile() const { return bHasFile; }
    // The carried file resource (shared, not copied); null without one.
    Json GetFileJson() const { return jsonFile; }

  private:
    std::string strFileID;
    bool bDeleted = false;
    int64_t i64Time = 0;
    bool bHasFile = false;
    Json jsonFile{nullptr};
};
