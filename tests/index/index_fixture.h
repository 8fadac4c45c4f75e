#pragma once
// An index in a temporary folder, bound to a local root "/" and a remote root "root".

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "index/file_db.h"
#include "index/path_rules.h"
#include "support/fake_file_info.h"
#include "support/temp_dir.h"

// Sets the path rules and the hash type for one test and puts them back afterwards.
class PathRules {
  public:
    PathRules(bool nfc, bool caseInsensitive, std::string hashType = "MD5")
        : bNfc(g_bNeedPathNFC), bCase(g_bCaseInsensitive), strHash(strHashType) {
        g_bNeedPathNFC = nfc;
        g_bCaseInsensitive = caseInsensitive;
        strHashType = std::move(hashType);
    }
    ~PathRules() {
        g_bNeedPathNFC = bNfc;
        g_bCaseInsensitive = bCase;
        strHashType = strHash;
    }

  private:
    bool bNfc;
    bool bCase;
    std::string strHash;
};

class IndexTest : public ::testing::Test {
  protected:
    void SetUp() override { Open(); }

    void Open() {
        upDB.reset();
        upDB = std::make_unique<FileDB>(strPath);
        FakeFileInfo localRoot = LocalEntry("/", FileInfo::Folder);
        upDB->SetRoot(&localRoot, &remoteRoot, dir.Path());
    }

    // The row of a path; an empty row when there is none.
    std::map<std::string, std::string> Row(const std::string& path) {
        auto rows = upDB->BoundQuery("SELECT * FROM file_table WHERE PATH = ?;", {path});
        return rows.empty() ? std::map<std::string, std::string>() : rows[0];
    }
    bool HasRow(const std::string& path) { return !Row(path).empty(); }
    size_t RowCount() { return upDB->FormatQuery("SELECT * FROM file_table;").size(); }

    // A remote entry under `parent` with id `id`.
    static FakeFileInfo Remote(const std::string& id, const std::string& name,
                               std::set<std::string> parents,
                               FileInfo::FileType type = FileInfo::File, int64_t size = 0,
                               int64_t mtime = 0) {
        return FakeFileInfo(id, name, std::move(parents), type, size, mtime);
    }

    PathRules rules{false, false};
    TempDir dir;
    std::string strPath = dir / "1.sqlite";
    FakeFileInfo remoteRoot{"root", "My Drive", {}, FileInfo::Folder, 0, 1000};
    std::unique_ptr<FileDB> upDB;
};
