// Writes given the rev the caller read: the service keeps or deletes a file only while it is
// still that rev, so a write of another client's that lands while an update is sent, or
// between the caller's check and its delete, is refused with kChangedSinceRead, not lost.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/strprintf.h"
#include "driver_test.h"
#include "marked_sparse_file.h"
#include "net/file_media.h"

namespace {

constexpr int64_t kPiece = Dropbox::i64ChunkSize;
// How long the fake holds the request under test; another client writes meanwhile.
constexpr int kHoldSeconds = 3;
constexpr const char* kUpload = "/content/2/files/upload";
constexpr const char* kFinish = "/content/2/files/upload_session/finish";
constexpr const char* kDelete = "/2/files/delete_v2";

class VersionsTest : public DropboxDriverTest {
  protected:
    void SetUp() override {
        DropboxDriverTest::SetUp();
        Connect();
    }

    // The limiter spaces write calls a second apart: with that second passed, the call
    // under test goes out at once.
    std::unique_ptr<FileInfo> Update(const std::string& local, const std::string& id,
                                     const std::string& seenVersion) {
        Advance(std::chrono::seconds(2));
        File_Media media(local, File_Media::Read);
        return upDrive->UpdateFile(media, id, seenVersion);
    }

    // Runs `call` on a thread of its own while the fake holds the next request to `path`;
    // once that request has arrived, `meanwhile` runs. Answers what `call` raised, as
    // ErrorOf words it.
    std::string WhileHeld(const std::string& path, const std::function<void()>& call,
                          const std::function<void()>& meanwhile) {
        const size_t before = RequestsTo(path).size();
        fake->AddFault(StrPrintf(R"({"path": "%s", "delay": %d})", path.c_str(), kHoldSeconds));
        std::string raised;
        std::thread caller([&] { raised = ErrorOf(call); });
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool arrived = false;
        while (!(arrived = RequestsTo(path).size() > before) &&
               std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (arrived) meanwhile();
        caller.join();
        EXPECT_TRUE(arrived) << path << " never came";
        return raised;
    }

    // The argument of the last request to `path`: the body of an RPC, the header of a
    // content request.
    Json LastArgument(const std::string& path) {
        const std::vector<Json> sent = RequestsTo(path);
        if (sent.empty()) return Json(nullptr);
        const Json& last = sent.back();
        return Json::ParseString(path.rfind("/content/", 0) == 0 ? Header(last, "Dropbox-API-Arg")
                                                                 : last["body"].ToString());
    }

    std::string Rev(const std::string& path) { return Entry(path)["rev"].ToString(); }

    TempDir local;
};

Json UpdateMode(const std::string& rev) {
    Json mode;
    mode.AddObject(".tag", Json("update"));
    mode.AddObject("update", Json(rev));
    return mode;
}

TEST_F(VersionsTest, AFilesVersionIsItsRevAndAFolderHasNone) {
    CreateFile("/a/b.txt", "b");
    CreateFolder("/a/c");
    EXPECT_EQ(upDrive->GetFileInfo("/a/b.txt")->GetVersion(), Rev("/a/b.txt"));
    EXPECT_FALSE(Rev("/a/b.txt").empty());
    EXPECT_EQ(upDrive->GetFileInfo("/a/c")->GetVersion(), "");
    EXPECT_EQ(upDrive->GetRootInfo()->GetVersion(), "");
    Delete("/a/b.txt");
    EXPECT_EQ(upDrive->GetFileInfo("/a/b.txt")->GetVersion(), "");
}

// The update and the delete of a file still of the rev read go through; the stored file's
// version is its new rev.
TEST_F(VersionsTest, WritesOfTheRevReadGoThrough) {
    for (const int64_t size : {int64_t{10}, kPiece + 1}) {
        SCOPED_TRACE(size);
        const std::string id = StrPrintf("/v/f%ld.bin", static_cast<long>(size));
        CreateFile(id, "old");
        const std::string seen = upDrive->GetFileInfo(id)->GetVersion();
        const std::string file = WriteMarkedSparseFile(local / "mine.bin", size);
        std::unique_ptr<FileInfo> stored = Update(file, id, seen);
        const Json mode =
            size > kPiece ? LastArgument(kFinish)["commit"]["mode"] : LastArgument(kUpload)["mode"];
        EXPECT_EQ(mode.ToJsonString(false), UpdateMode(seen).ToJsonString(false));
        EXPECT_EQ(ContentOf(id)["size"].ToInt64(), size);
        EXPECT_EQ(stored->GetVersion(), Rev(id));
        EXPECT_NE(stored->GetVersion(), seen);

        std::unique_ptr<FileInfo> gone = upDrive->Delete(id, stored->GetVersion());
        EXPECT_TRUE(gone->IsDeleted());
        EXPECT_EQ(LastArgument(kDelete)["parent_rev"].ToString(), stored->GetVersion());
        EXPECT_FALSE(Entry(id));
    }
    // A folder has no rev, and its delete carries none.
    CreateFile("/d/x.txt", "x");
    upDrive->Delete("/d", upDrive->GetFileInfo("/d")->GetVersion());
    EXPECT_FALSE(LastArgument(kDelete).Has("parent_rev"));
    EXPECT_FALSE(Entry("/d"));
}

// Another client writes the file while the update is on its way, in one request or in the
// session's finish: the update is refused and the other client's version stays.
TEST_F(VersionsTest, AnUpdateMeetingAnotherClientsWriteIsRefused) {
    for (const int64_t size : {int64_t{10}, kPiece + 1}) {
        SCOPED_TRACE(size);
        const std::string id = StrPrintf("/v/g%ld.bin", static_cast<long>(size));
        CreateFile(id, "old");
        const std::string seen = upDrive->GetFileInfo(id)->GetVersion();
        // Of another length than the other client's edit.
        const std::string file = WriteMarkedSparseFile(local / "mine.bin", size + 1);
        std::string theirs;
        const std::string raised = WhileHeld(
            size > kPiece ? kFinish : kUpload, [&] { Update(file, id, seen); },
            [&] { theirs = Edit(id, "their edit")["rev"].ToString(); });
        EXPECT_EQ(raised.rfind("system_error 116: path/conflict/file/", 0), 0u) << raised;
        EXPECT_EQ(UpdateMode(seen).ToJsonString(false),
                  (size > kPiece ? LastArgument(kFinish)["commit"]["mode"]
                                 : LastArgument(kUpload)["mode"])
                      .ToJsonString(false));
        EXPECT_EQ(Rev(id), theirs);
        EXPECT_EQ(ContentOf(id)["size"].ToInt(), 10);
    }
}

// Another client writes the file after the caller read it and before its delete arrives:
// the delete is refused and the file stays as the other client left it.
TEST_F(VersionsTest, ADeleteMeetingAnotherClientsWriteIsRefused) {
    CreateFile("/v/h.txt", "old");
    const std::string seen = upDrive->GetFileInfo("/v/h.txt")->GetVersion();
    Advance(std::chrono::seconds(2));
    std::string theirs;
    const std::string raised = WhileHeld(
        kDelete, [&] { upDrive->Delete("/v/h.txt", seen); },
        [&] { theirs = Edit("/v/h.txt", "their edit")["rev"].ToString(); });
    EXPECT_EQ(raised.rfind("system_error 116: path_write/conflict/file/", 0), 0u) << raised;
    EXPECT_EQ(LastArgument(kDelete)["parent_rev"].ToString(), seen);
    EXPECT_EQ(Rev("/v/h.txt"), theirs);
}

// What changed at the path before the request came, as each write answers it: a file that is
// gone is nothing to lose for a delete, and everything else is refused with nothing changed.
TEST_F(VersionsTest, ChangesBeforeTheRequest) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        std::string updateRaises;
        std::string deleteRaises;
    };
    const Case cases[] = {
        {"edited", [&](const std::string& id) { Edit(id, "theirs"); },
         "system_error 116: path/conflict/file/", "system_error 116: path_write/conflict/file/"},
        {"gone", [&](const std::string& id) { Delete(id); },
         "system_error 116: path/conflict/file/", "no error"},
        {"a folder now",
         [&](const std::string& id) {
             Delete(id);
             CreateFolder(id);
         },
         "system_error 116: path/conflict/folder/", "system_error 116: path_lookup/not_file/"},
    };
    const std::string file = WriteMarkedSparseFile(local / "mine.bin", 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool update : {true, false}) {
            const std::string id = StrPrintf("/w/%s-%d.txt", c.name, update);
            CreateFile(id, "old");
            const std::string seen = upDrive->GetFileInfo(id)->GetVersion();
            c.change(id);
            const std::string before = Entry(id).ToJsonString(false);
            const std::string raised = ErrorOf([&] {
                if (update) {
                    Update(file, id, seen);
                } else {
                    upDrive->Delete(id, seen);
                }
            });
            const std::string& expected = update ? c.updateRaises : c.deleteRaises;
            EXPECT_EQ(raised.substr(0, expected.size()), expected) << raised;
            EXPECT_EQ(Entry(id).ToJsonString(false), before);
        }
    }
}

// Only the typed error decides a refusal, never the summary meant for people; and a write
// given no version is not one that can be refused.
TEST_F(VersionsTest, RefusalsAreReadFromTheTypedError) {
    const std::string conflict = R"({".tag": "conflict", "conflict": {".tag": "file"}})";
    struct Case {
        const char* route;
        bool conditional;
        std::string summary;
        std::string error;
        std::string raised;
    };
    const Case cases[] = {
        {kUpload, true, "other/", R"({".tag": "path", "reason": )" + conflict + "}",
         "system_error 116: other/..."},
        {kUpload, true, "path/conflict/file/", R"({".tag": "other"})",
         "runtime_error: path/conflict/file/..."},
        {kUpload, true, "path/conflict/file/", R"({".tag": "path", "reason": "conflict"})",
         "runtime_error: path/conflict/file/..."},
        {kUpload, true, "path/conflicted/", R"({".tag": "path", "reason": {".tag": "conflicted"}})",
         "runtime_error: path/conflicted/..."},
        {kUpload, true, "path/conflict/", R"({".tag": ["path"], "reason": )" + conflict + "}",
         "runtime_error: path/conflict/..."},
        {kDelete, true, "other/", R"({".tag": "path_write", "path_write": )" + conflict + "}",
         "system_error 116: other/..."},
        {kDelete, true, "path_write/conflict/file/", R"({".tag": "other"})",
         "runtime_error: path_write/conflict/file/..."},
        {kDelete, false, "path_write/conflict/file/",
         R"({".tag": "path_write", "path_write": )" + conflict + "}",
         "runtime_error: path_write/conflict/file/..."},
        {kDelete, false, "path_lookup/not_file/",
         R"({".tag": "path_lookup", "path_lookup": {".tag": "not_file"}})",
         "runtime_error: path_lookup/not_file/..."},
    };
    CreateFile("/x.txt", "x");
    const std::string seen = Rev("/x.txt");
    const std::string file = WriteMarkedSparseFile(local / "mine.bin", 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(StrPrintf("%s %d %s", c.route, c.conditional, c.error.c_str()));
        Fault(StrPrintf(R"({"path": "%s", "summary": "%s", "error": %s})", c.route,
                        c.summary.c_str(), c.error.c_str()));
        const std::string version = c.conditional ? seen : "";
        EXPECT_EQ(ErrorOf([&] {
                      if (std::string(c.route) == kUpload) {
                          Update(file, "/x.txt", version);
                      } else {
                          upDrive->Delete("/x.txt", version);
                      }
                  }),
                  c.raised);
        fake->ClearFaults();
    }
    EXPECT_EQ(Rev("/x.txt"), seen);
}

}  // namespace
