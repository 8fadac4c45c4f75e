// Writes given the version their caller read: a stale version refuses the write before it is
// sent, and another client's write that lands while the content goes up, which the service
// cannot refuse, is kept as a conflict copy beside the file.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "base/names.h"
#include "drive_fixture.h"
#include "log_capture.h"
#include "net/file_media.h"
#include "sync_world.h"

namespace {

class VersionsTest : public DriveTest {
  protected:
    void SetUp() override {
        DriveTest::SetUp();
        Connect();
        Prepare();
    }

    // A folder of its own with one file in it, and the version of the file as read.
    void Prepare() {
        folder = CreateFolder("docs");
        fileId = Create(R"({"name": "doc.txt", "content": "first", "parent": ")" + folder + R"("})")
                     .Get("id")
                     .ToString();
        seen = upDrive->GetFileInfoUncached(fileId)->GetVersion();
        fake->ClearRequests();
    }

    std::string WriteLocal(const std::string& content) {
        const std::string path = local.Path() + "/upload.txt";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    void EditRemote(const std::string& content) {
        fake->Control("drive/edit",
                      R"({"id": ")" + fileId + R"(", "content": ")" + content + R"("})");
    }

    // Name to MD5 of the files in the folder, as the service holds them.
    std::map<std::string, std::string> Folder() {
        std::map<std::string, std::string> found;
        std::unique_ptr<FileList> list = upDrive->ListFolder(folder);
        while (list->HasMore()) {
            std::unique_ptr<FileInfo> entry = list->Next();
            found[entry->GetName()] = Content(entry->GetID())["md5"].ToString();
        }
        return found;
    }

    bool SentAWrite() {
        for (const std::string& request : DriveRequests()) {
            if (request.rfind("GET ", 0) != 0) return true;
        }
        return false;
    }

    static std::string Md5(const std::string& text) { return Md5Hex(text); }

    TempDir local;
    std::string folder;
    std::string fileId;
    std::string seen;
};

TEST_F(VersionsTest, AFileCarriesItsHeadRevisionAndOnlyNewContentMovesIt) {
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(upDrive->GetFileInfoUncached(folder)->GetVersion(), "");
    fake->Control("drive/rename", R"({"id": ")" + fileId + R"(", "name": "renamed.txt"})");
    EXPECT_EQ(upDrive->GetFileInfoUncached(fileId)->GetVersion(), seen);
    EditRemote("second");
    EXPECT_NE(upDrive->GetFileInfoUncached(fileId)->GetVersion(), seen);
}

TEST_F(VersionsTest, AStaleVersionRefusesTheWriteAndSendsNone) {
    struct Case {
        const char* what;
        bool bDelete;
        bool bTrash;  // else new content
    };
    const Case cases[] = {
        {"update after an edit", false, false},
        {"update after a trash", false, true},
        {"delete after an edit", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare();
        if (c.bTrash) {
            fake->Control("drive/trash", R"({"id": ")" + fileId + "\"}");
        } else {
            EditRemote("theirs");
        }
        fake->ClearRequests();
        const std::string path = WriteLocal("mine");
        File_Media media(path, File_Media::Read);
        try {
            if (c.bDelete) {
                upDrive->Delete(fileId, seen);
            } else {
                upDrive->UpdateFile(media, fileId, seen);
            }
            ADD_FAILURE() << "the write went through";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), kChangedSinceRead);
        }
        EXPECT_FALSE(SentAWrite());
        Json tree = fake->Control("drive/tree");
        for (int i = 0; i < tree.GetArraySize(); ++i) {
            if (tree[i]["id"].ToString() != fileId) continue;
            EXPECT_EQ(tree[i]["explicitly_trashed"].ToBoolean(), c.bTrash);
        }
        if (!c.bTrash) {
            EXPECT_EQ(Content(fileId)["md5"].ToString(), Md5("theirs"));
        }
    }
}

TEST_F(VersionsTest, TheVersionReadLetsTheWriteThrough) {
    fake->Control("drive/rename", R"({"id": ")" + fileId + R"(", "name": "renamed.txt"})");
    const std::string path = WriteLocal("mine");
    File_Media media(path, File_Media::Read);
    std::unique_ptr<FileInfo> written = upDrive->UpdateFile(media, fileId, seen);
    EXPECT_EQ(Content(fileId)["md5"].ToString(), Md5("mine"));
    EXPECT_NE(written->GetVersion(), seen);
    // Nothing came between the version read and the upload: no copy.
    EXPECT_EQ(Folder(), (std::map<std::string, std::string>{{"renamed.txt", Md5("mine")}}));
    EXPECT_TRUE(upDrive->Delete(fileId, written->GetVersion())->IsDeleted());
}

// The service takes the content of a held request after another client's write: the upload
// replaces that write, which the driver keeps as a conflict copy from the file's revisions.
TEST_F(VersionsTest, AWriteDuringTheUploadIsKeptAsAConflictCopy) {
    fake->AddFault(R"({"method": "PUT", "path_prefix": "/upload/drive/v3/files", "delay": 2})");
    const std::string path = WriteLocal("mine");
    LogCapture log;
    std::future<std::unique_ptr<FileInfo>> upload = std::async(std::launch::async, [&] {
        File_Media media(path, File_Media::Read);
        return upDrive->UpdateFile(media, fileId, seen);
    });
    while (RequestsOf("PUT").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EditRemote("theirs, first");
    EditRemote("theirs, second");
    std::unique_ptr<FileInfo> written = upload.get();

    EXPECT_EQ(Content(fileId)["md5"].ToString(), Md5("mine"));
    std::map<std::string, std::string> held = Folder();
    EXPECT_EQ(held["doc.txt"], Md5("mine"));
    std::multiset<std::string> copies;
    for (const auto& [name, md5] : held) {
        if (name == "doc.txt") continue;
        EXPECT_TRUE(IsConflictNameOf(name, "doc.txt")) << name;
        copies.insert(md5);
    }
    EXPECT_EQ(copies, (std::multiset<std::string>{Md5("theirs, first"), Md5("theirs, second")}));
    EXPECT_NE(log.Text().find("replaced revision"), std::string::npos) << log.Text();
}

// Replies to the revision listing that cannot be trusted keep nothing and leave the upload
// standing.
TEST_F(VersionsTest, AnUnusableRevisionListingLeavesTheUploadStanding) {
    const char* faults[] = {
        R"({"path_regex": "/revisions$", "status": 500, "body": "{}"})",
        R"({"path_regex": "/revisions$", "status": 200, "body": "[1, 2]"})",
        R"({"path_regex": "/revisions$", "status": 200,
            "body": {"revisions": [{"id": "x", "size": "-5", "md5Checksum": "0"}]}})",
    };
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        Prepare();
        fake->AddFault(fault);
        const std::string path = WriteLocal("mine");
        File_Media media(path, File_Media::Read);
        EXPECT_NO_THROW(upDrive->UpdateFile(media, fileId, seen));
        EXPECT_EQ(Content(fileId)["md5"].ToString(), Md5("mine"));
        EXPECT_EQ(Folder().size(), 1u);
        fake->ClearFaults();
    }
}

}  // namespace
