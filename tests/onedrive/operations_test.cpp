#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/timetext.h"
#include "driver_test.h"

namespace {

using std::chrono::seconds;

class OneDriveItemsTest : public OneDriveDriverTest {
  protected:
    void SetUp() override {
        OneDriveDriverTest::SetUp();
        Connect();
        strDocs = CreateFolder("Docs");
        strOther = CreateFolder("Other");
        strFile = CreateFile("a.txt", "hello", strDocs);
        fake->ClearRequests();
    }

    void Edit(const std::string& ruleJson) { fake->Control("onedrive/edit", ruleJson); }

    std::string strDocs;
    std::string strOther;
    std::string strFile;
};

TEST_F(OneDriveItemsTest, RequestsAndTheirResults) {
    auto made = upDrive->CreatFolder("New", strDocs);
    EXPECT_EQ(made->GetName(), "New");
    EXPECT_EQ(made->GetFileType(), FileInfo::Folder);
    EXPECT_EQ(made->GetParents(), std::set<std::string>{strDocs});
    const std::string id = made->GetID();
    Edit(R"({"id": ")" + id +
         R"(", "created": "2020-01-02T03:04:05Z", "modified": "2021-02-03T04:05:06Z"})");

    auto renamed = upDrive->MoveFile(id, "Renamed", "");
    EXPECT_EQ(renamed->GetName(), "Renamed");
    EXPECT_EQ(renamed->GetParents(), std::set<std::string>{strDocs});
    auto moved = upDrive->MoveFile(id, "Moved", strOther);
    EXPECT_EQ(moved->GetParents(), std::set<std::string>{strOther});
    EXPECT_EQ(moved->GetModifiedTime(), StringtoTime("2021-02-03T04:05:06Z"));
    auto gone = upDrive->Delete(id);
    EXPECT_TRUE(gone->IsDeleted());
    EXPECT_EQ(gone->GetID(), id);
    EXPECT_EQ(gone->GetName(), "");
    EXPECT_EQ(gone->GetFileType(), FileInfo::File);  // whatever the item was
    EXPECT_EQ(gone->GetSize(), 0);
    EXPECT_EQ(gone->GetModifiedTime(), 0);
    EXPECT_TRUE(gone->GetParents().empty());
    EXPECT_FALSE(Item(id));

    const std::string item = ItemTarget(id);
    EXPECT_EQ(GraphRequests(),
              (std::vector<std::string>{"POST " + ItemTarget(strDocs) + "/children",
                                        "PATCH " + item, "PATCH " + item, "DELETE " + item}));
    // A move names the place only; the times stay as the service holds them.
    const std::vector<std::string> bodies = {
        R"({ "name": "New", "folder": { }, "@microsoft.graph.conflictBehavior": "fail" })",
        R"({ "name": "Renamed", "@microsoft.graph.conflictBehavior": "fail" })",
        R"({ "parentReference": { "id": ")" + strOther +
            R"(" }, "name": "Moved", "@microsoft.graph.conflictBehavior": "fail" })",
    };
    Json log = fake->Requests();
    std::vector<std::string> sent;
    for (int i = 0; i < log.GetArraySize(); ++i) {
        const std::string method = log[i]["method"].ToString();
        if (method == "POST" && log[i]["path"].ToString().rfind("/v1.0/", 0) != 0) continue;
        EXPECT_EQ(Header(log[i], "Authorization").rfind("Bearer ", 0), 0u);
        if (method == "POST" || method == "PATCH") {
            sent.push_back(fake->RequestBody(i));
            EXPECT_EQ(Header(log[i], "Content-Type"), "application/json");
        }
    }
    EXPECT_EQ(sent, bodies);

    // An empty parent and "/" stand for the root.
    fake->ClearRequests();
    EXPECT_EQ(upDrive->CreatFolder("R1", "")->GetParents(), std::set<std::string>{RootId()});
    EXPECT_EQ(upDrive->CreatFolder("R2", "/")->GetParents(), std::set<std::string>{RootId()});
    EXPECT_EQ(GraphRequests(),
              std::vector<std::string>(2, "POST " + ItemTarget("root") + "/children"));
}

TEST_F(OneDriveItemsTest, StatusesBecomeTheOperationsErrors) {
    CreateFolder("Taken", strDocs);
    struct Case {
        const char* name;
        std::string fault;  // a core fault, or an "onedrive/fault" rule when it has "code"
        std::function<void()> call;
        std::string error;
    };
    const std::string file = strFile;
    const Case cases[] = {
        {"create: the name is taken", "", [&] { upDrive->CreatFolder("taken", strDocs); },
         "system_error 17: Name already exists"},
        {"create: another conflict",
         R"({"code": "conflict", "status": 409, "message": "Busy", "method": "POST"})",
         [&] { upDrive->CreatFolder("n", strDocs); }, "runtime_error: Busy"},
        {"create: a gateway's page",
         R"({"method": "POST", "status": 500, "body": "<html>oops</html>"})",
         [&] { upDrive->CreatFolder("n", strDocs); }, "runtime_error: Create folder failed. 500"},
        {"create: no parent", "", [&] { upDrive->CreatFolder("n", "NOPE!1"); },
         "runtime_error: Item not found"},
        {"read: no item", "", [&] { upDrive->GetFileInfo("NOPE!1"); }, "system_error 2: NOPE!1"},
        {"read: unknown error",
         R"({"method": "GET", "status": 500,
             "body": {"error": {"code": "UnknownError", "message": "m"}}})",
         [&] { upDrive->GetFileInfo(file); }, "runtime_error: Get file info failed. 500 " + file},
        {"read: refused", R"({"code": "accessDenied", "message": "No", "method": "GET"})",
         [&] { upDrive->GetFileInfo(file); }, "runtime_error: No " + file},
        {"read: a reply that is not JSON",
         R"({"method": "GET", "status": 200, "body": "<html></html>"})",
         [&] { upDrive->GetFileInfo(file); }, "runtime_error: json_tokener_parse error."},
        {"read: an item without its id",
         R"({"method": "GET", "status": 200, "body": {"name": "a", "folder": {}}})",
         [&] { upDrive->GetFileInfo(file); }, "system_error 59: Key not exist 'id'."},
        {"delete: already gone", "", [&] { upDrive->Delete("NOPE!1"); }, "no error"},
        {"delete: refused", R"({"code": "accessDenied", "message": "No", "method": "DELETE"})",
         [&] { upDrive->Delete(file); }, "runtime_error: No"},
        {"delete: a 404 that is not the service's",
         R"({"method": "DELETE", "status": 404, "body": "Not Found"})",
         [&] { upDrive->Delete(file); }, "runtime_error: Delete file/folder failed. 404"},
        {"delete: the root", "", [&] { upDrive->Delete("root"); },
         "runtime_error: The root item cannot be deleted."},
        {"move: no item", "", [&] { upDrive->MoveFile("NOPE!1", "b", ""); },
         "system_error 2: NOPE!1"},
        {"move: the name is taken", "", [&] { upDrive->MoveFile(file, "TAKEN", ""); },
         "system_error 17: Name already exists"},
        {"move: into a file", "", [&] { upDrive->MoveFile(strOther, "o", file); },
         "runtime_error: The parent item is not a folder."},
        {"move: a gateway's page",
         R"({"method": "PATCH", "status": 500, "body": "<html>oops</html>"})",
         [&] { upDrive->MoveFile(file, "b", ""); }, "runtime_error: Move file failed. 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearFaults();
        upDrive->Cache().RemoveFileInfo(file);
        if (!c.fault.empty()) {
            if (c.fault.rfind(R"({"code")", 0) == 0) {
                Fault(c.fault);
            } else {
                fake->AddFault(c.fault);
            }
        }
        EXPECT_EQ(ErrorOf(c.call), c.error);
    }
    // Nothing that failed changed the service's item.
    fake->ClearFaults();
    auto read = upDrive->GetFileInfoUncached(file);
    EXPECT_EQ(read->GetName(), "a.txt");
    EXPECT_EQ(read->GetParents(), std::set<std::string>{strDocs});
}

TEST_F(OneDriveItemsTest, ReadsComeFromTheCacheFor299Seconds) {
    EXPECT_EQ(upDrive->GetFileInfo(strFile)->GetName(), "a.txt");
    clock.Advance(seconds(299));
    fake->Control("onedrive/rename", R"({"id": ")" + strFile + R"(", "name": "b.txt"})");
    EXPECT_EQ(upDrive->GetFileInfo(strFile)->GetName(), "a.txt");
    EXPECT_EQ(GraphRequests().size(), 1u);
    clock.Advance(seconds(1));
    EXPECT_EQ(upDrive->GetFileInfo(strFile)->GetName(), "b.txt");
    EXPECT_EQ(GraphRequests().size(), 2u);

    // The read past the cache always asks, and what it reads is served afterwards.
    fake->Control("onedrive/rename", R"({"id": ")" + strFile + R"(", "name": "c.txt"})");
    EXPECT_EQ(upDrive->GetFileInfo(strFile)->GetName(), "b.txt");
    EXPECT_EQ(upDrive->GetFileInfoUncached(strFile)->GetName(), "c.txt");
    EXPECT_EQ(upDrive->GetFileInfo(strFile)->GetName(), "c.txt");
    EXPECT_EQ(GraphRequests().size(), 3u);
    fake->Control("onedrive/delete", R"({"id": ")" + strFile + "\"}");
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfoUncached(strFile); }),
              "system_error 2: " + strFile);
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo(strFile); }), "system_error 2: " + strFile);
    EXPECT_EQ(GraphRequests().size(), 5u);

    // A malformed reply leaves nothing cached.
    fake->AddFault(R"({"method": "GET", "status": 200, "body": "<html></html>"})");
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo(strDocs); }),
              "runtime_error: json_tokener_parse error.");
    fake->ClearRequests();
    EXPECT_EQ(upDrive->GetFileInfo(strDocs)->GetName(), "Docs");
    EXPECT_EQ(upDrive->GetFileInfo(strDocs)->GetName(), "Docs");
    EXPECT_EQ(GraphRequests().size(), 1u);

    // The root is kept under the id asked for.
    fake->ClearRequests();
    const std::string root = upDrive->GetRootInfo()->GetID();
    EXPECT_EQ(root, RootId());
    upDrive->GetRootInfo();
    upDrive->GetFileInfo("");
    upDrive->GetFileInfo("");
    upDrive->GetFileInfo(root);
    EXPECT_EQ(GraphRequests(),
              (std::vector<std::string>{"GET " + ItemTarget("root"), "GET " + ItemTarget("root"),
                                        "GET " + ItemTarget(root)}));
}

TEST_F(OneDriveItemsTest, ReadsAfterOwnWritesSeeTheWrite) {
    upDrive->GetFileInfo(strFile);
    auto moved = upDrive->MoveFile(strFile, "b.txt", strOther);
    auto folder = upDrive->CreatFolder("Made", strDocs);
    fake->ClearRequests();
    auto read = upDrive->GetFileInfo(strFile);
    EXPECT_EQ(read->GetName(), "b.txt");
    EXPECT_EQ(read->GetParents(), std::set<std::string>{strOther});
    EXPECT_EQ(upDrive->GetFileInfo(folder->GetID())->GetName(), "Made");
    EXPECT_TRUE(GraphRequests().empty());

    upDrive->Delete(strFile);
    fake->ClearRequests();
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo(strFile); }), "system_error 2: " + strFile);
    EXPECT_EQ(GraphRequests(), std::vector<std::string>{"GET " + ItemTarget(strFile)});
}

TEST_F(OneDriveItemsTest, AMoveKeepsTheTimesOfAnotherClientsEdit) {
    Edit(R"({"id": ")" + strFile + R"(", "modified": "2024-01-01T00:00:00Z"})");
    upDrive->GetFileInfo(strFile);
    Edit(R"({"id": ")" + strFile + R"(", "content": "edited elsewhere",
             "modified": "2024-06-01T12:00:00Z"})");
    auto moved = upDrive->MoveFile(strFile, "b.txt", "");
    EXPECT_EQ(moved->GetModifiedTime(), StringtoTime("2024-06-01T12:00:00Z"));
    EXPECT_EQ(Item(strFile)["fileSystemInfo"]["lastModifiedDateTime"].ToString().rfind(
                  "2024-06-01T12:00:00", 0),
              0u);
    Json log = fake->Requests();
    std::string body;
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (log[i]["method"].ToString() == "PATCH") body = fake->RequestBody(i);
    }
    // The move names the place only: times sent along could take a newer edit's back.
    EXPECT_EQ(body.find("fileSystemInfo"), std::string::npos) << body;
}

TEST_F(OneDriveItemsTest, AnIdTravelsAsOnePathSegment) {
    const std::string id = "a/b?c#d%e f!1";
    Create(R"({"name": "odd", "content": "x", "id": "a/b?c#d%e f!1", "parent": ")" + strDocs +
           "\"}");
    EXPECT_EQ(upDrive->GetFileInfoUncached(id)->GetName(), "odd");
    EXPECT_EQ(upDrive->MoveFile(id, "odd2", "")->GetID(), id);
    EXPECT_TRUE(upDrive->Delete(id)->IsDeleted());
    const std::string target = "/v1.0/me/drive/items/a%2Fb%3Fc%23d%25e%20f%211";
    EXPECT_EQ(GraphRequests(),
              (std::vector<std::string>{"GET " + target, "PATCH " + target, "DELETE " + target}));
    // Dots alone would climb out of the items' address.
    fake->ClearRequests();
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo(".."); }), "system_error 2: ..");
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo("."); }), "system_error 2: .");
    EXPECT_EQ(GraphRequests(), (std::vector<std::string>{"GET /v1.0/me/drive/items/%2E%2E",
                                                         "GET /v1.0/me/drive/items/%2E"}));
}

}  // namespace
