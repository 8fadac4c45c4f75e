#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baidu/baidu_file.h"
#include "form_fields.h"
#include "net/file_media.h"

namespace {

using BaiduOperationsTest = BaiduRequestsTest;

// A JSON text as the driver writes it.
std::string Plain(const std::string& text) {
    return Json::ParseString(text).ToJsonString(false);
}

TEST_F(BaiduOperationsTest, MovesSendFailOnATakenName) {
    struct Case {
        const char* name;
        const char* parent;
        const char* opera;
        const char* filelist;
        const char* result;
    };
    const std::vector<Case> cases = {
        {"y.txt", "", "rename", R"([{"path":"/a/x.txt","ondup":"fail","newname":"y.txt"}])",
         "/a/y.txt"},
        {"x.txt", "/b", "move", R"([{"path":"/a/x.txt","ondup":"fail","dest":"/b"}])", "/b/x.txt"},
        {"y.txt", "/b", "move",
         R"([{"path":"/a/x.txt","ondup":"fail","dest":"/b","newname":"y.txt"}])", "/b/y.txt"},
        {"x.txt", "/a", "rename", R"([{"path":"/a/x.txt","ondup":"fail"}])", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filelist);
        fake->Control("baidu/reset", "{\"now\": " + std::to_string(kNow) + "}");
        CreateFile("/a/x.txt", "content");
        CreateFolder("/b");
        Connect();
        const std::string error = ErrorOf([&] {
            auto moved = upDrive->MoveFile("/a/x.txt", c.name, c.parent);
            EXPECT_EQ(moved->GetID(), c.result ? c.result : "/a/x.txt");
            EXPECT_FALSE(moved->IsDeleted());
            EXPECT_EQ(moved->GetSize(), 7);
        });
        if (c.result) {
            EXPECT_EQ(error, "no error");
        }
        const auto moves = FileRequests("filemanager");
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(Query(moves[0], "opera"), c.opera);
        EXPECT_EQ(Form(moves[0], "async"), "0");
        EXPECT_EQ(Form(moves[0], "filelist"), Plain(c.filelist));
    }
}

TEST_F(BaiduOperationsTest, MoveOntoATakenNameKeepsBothFiles) {
    CreateFile("/a/x.txt", "mine");
    CreateFile("/a/y.txt", "theirs");
    CreateFile("/b/x.txt", "other");
    Connect();
    EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile("/a/x.txt", "y.txt", ""); }),
              "system_error 17: Move target exists.");
    EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile("/a/x.txt", "x.txt", "/b"); }),
              "system_error 17: Move target exists.");
    EXPECT_EQ(Entry("/a/x.txt")["size"].ToInt(), 4);
    EXPECT_EQ(Entry("/a/y.txt")["size"].ToInt(), 6);
    EXPECT_EQ(Entry("/b/x.txt")["size"].ToInt(), 5);
    // The same refusal at the top of the reply.
    Fault("filemanager", -8, "file already exists");
    EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile("/a/x.txt", "z.txt", ""); }),
              "system_error 17: Move target exists.");
}

TEST_F(BaiduOperationsTest, FailedMoves) {
    CreateFile("/a/x.txt", "mine");
    Connect();
    EXPECT_EQ(ErrorOf([&] {
                  upDrive->MoveFile("/a/none.txt", "y.txt", "");
              }).rfind("system_error 2: ", 0),
              0u);
    // The service reports the move done, but the entry is nowhere to be found.
    fake->AddFault(R"({"path": "/rest/2.0/xpan/file", "query": {"method": "filemanager"},
                       "status": 200, "body": "{\"errno\": 0, \"info\": []}"})");
    EXPECT_EQ(ErrorOf([&] {
                  upDrive->MoveFile("/a/x.txt", "y.txt", "");
              }).rfind("runtime_error: MoveFile: ", 0),
              0u);
}

TEST_F(BaiduOperationsTest, CreatedFolderComesFromTheReply) {
    CreateFolder("/a");
    Connect();
    SetSearchLag(1000);
    auto folder = upDrive->CreatFolder("b", "/a");
    EXPECT_EQ(folder->GetID(), "/a/b");
    EXPECT_EQ(folder->GetFileType(), FileInfo::Folder);
    EXPECT_FALSE(folder->IsDeleted());
    EXPECT_EQ(static_cast<BaiduFile&>(*folder).GetFSID(),
              std::to_string(Entry("/a/b")["fs_id"].ToInt64()));
    const auto creates = FileRequests("create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(Form(creates[0], "path"), "/a/b");
    EXPECT_EQ(Form(creates[0], "size"), "0");
    EXPECT_EQ(Form(creates[0], "isdir"), "1");
    EXPECT_EQ(Form(creates[0], "rtype"), "0");
    EXPECT_TRUE(FileRequests("search").empty());

    EXPECT_EQ(ErrorOf([&] { upDrive->CreatFolder("b", "/a"); }).rfind("system_error 17: ", 0), 0u);
}

TEST_F(BaiduOperationsTest, DeleteAndThrottling) {
    CreateFolder("/a/f");
    CreateFile("/a/x.txt", "x");
    Connect();
    auto removed = upDrive->Delete("/a/f");
    EXPECT_TRUE(removed->IsDeleted());
    EXPECT_EQ(removed->GetID(), "/a/f");
    EXPECT_EQ(removed->GetSize(), 0);
    EXPECT_EQ(removed->GetFileType(), FileInfo::File);
    const auto deletes = FileRequests("filemanager");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(Query(deletes[0], "opera"), "delete");
    EXPECT_EQ(Form(deletes[0], "filelist"), Plain(R"(["/a/f"])"));
    const Json gone = Entry("/a/f");
    EXPECT_TRUE(!gone || gone.GetType() == Json::Null);

    // Throttling is waited out; it lowers the allowance of the API that has one.
    const auto before = upOauth->APIQuotas();
    Throttle("filemanager");
    EXPECT_EQ(upDrive->MoveFile("/a/x.txt", "y.txt", "")->GetID(), "/a/y.txt");
    EXPECT_EQ(upOauth->APIQuotas(), before);
    Throttle("filemanager");
    EXPECT_TRUE(upDrive->Delete("/a/y.txt")->IsDeleted());
    EXPECT_LT(upOauth->APIQuotas().at("Delete"), before.at("Delete"));
}

}  // namespace

namespace {

// Another client was first: the delete finds nothing, which the engine must learn as code 2,
// not as a failure that it would try again on every pass.
TEST_F(BaiduOperationsTest, DeleteOfAnEntryAlreadyGoneRaisesCode2) {
    CreateFile("/a/x.txt", "x");
    Connect();
    Delete("/a/x.txt");
    EXPECT_EQ(ErrorOf([&] { upDrive->Delete("/a/x.txt"); }),
              "system_error 2: Delete: /a/x.txt does not exist.");
    // Other failures of the element stay the service's own message.
    EXPECT_EQ(ErrorOf([&] { upDrive->Delete("/a/bad?name"); }).rfind("runtime_error: Delete: ", 0),
              0u);
}

// The service would keep such a name with its bad bytes replaced: the entry would come back
// under a name nobody wrote, and the local file would be uploaded again on every pass.
TEST_F(BaiduOperationsTest, NamesThatAreNotTextAreRefusedBeforeAnyRequest) {
    CreateFile("/a/x.txt", "x");
    Connect();
    TempDir sources;
    const std::string source = sources / "source";
    WriteTextFile(source, "content");
    const std::string kRefused =
        "system_error 84: name not allowed by the service (not UTF-8 text): bad\xEF\xBF\xBDname";
    File_Media media(source, File_Media::Read);
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "bad\xFFname", "/a"); }), kRefused);
    EXPECT_EQ(ErrorOf([&] { upDrive->CreatFolder("bad\xFFname", "/a"); }), kRefused);
    EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile("/a/x.txt", "bad\xFFname", ""); }), kRefused);
    EXPECT_TRUE(RequestsTo(kFile).empty());
    EXPECT_TRUE(RequestsTo(kSuperfile).empty());
    // Text of any script passes.
    EXPECT_EQ(upDrive->CreatFolder("\xE6\x96\x87\xE4\xBB\xB6", "/a")->GetName(),
              "\xE6\x96\x87\xE4\xBB\xB6");
}

}  // namespace
