#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/strprintf.h"
#include "driver_test.h"

namespace {

class MovesTest : public DropboxDriverTest {
  protected:
    void SetUp() override {
        DropboxDriverTest::SetUp();
        Connect();
    }

    // The next request to `route` answers `status` with `summary` (JSON) or `text` (plain).
    void FailNext(const std::string& route, int status, const std::string& summary,
                  const std::string& text = "") {
        Json rule;
        rule.AddObject("path", Json("/2/" + route));
        rule.AddObject("status", Json(status));
        if (text.empty()) {
            rule.AddObject("summary", Json(summary));
        } else {
            rule.AddObject("text", Json(text));
        }
        Fault(rule.ToJsonString(false));
    }
};

TEST_F(MovesTest, RequestBodiesAsSent) {
    CreateFile("/a/b.txt", "b");
    upDrive->GetFileInfo("/a/b.txt");
    upDrive->CreatFolder("New", "/a");
    upDrive->MoveFile("/a/b.txt", "c.txt", "/a/new");
    upDrive->Delete("/a/new/c.txt");
    EXPECT_EQ(
        ApiRequests(),
        (std::vector<std::string>{
            R"(POST /2/files/get_metadata { "path": "\/a\/b.txt", "include_media_info": false, "include_deleted": true, "include_has_explicit_shared_members": false })",
            R"(POST /2/files/create_folder_v2 { "path": "\/a\/New", "autorename": false })",
            R"(POST /2/files/move_v2 { "from_path": "\/a\/b.txt", "to_path": "\/a\/new\/c.txt", "autorename": false })",
            R"(POST /2/files/delete_v2 { "path": "\/a\/new\/c.txt" })",
        }));
}

TEST_F(MovesTest, EntriesAsTheServiceHasThem) {
    CreateFile("/A/Report.TXT", "12345");
    std::unique_ptr<FileInfo> file = upDrive->GetFileInfo("/a/report.txt");
    EXPECT_EQ(file->GetID(), "/a/report.txt");
    EXPECT_EQ(file->GetName(), "Report.TXT");
    EXPECT_EQ(file->GetSize(), 5);
    EXPECT_FALSE(file->IsDeleted());
    EXPECT_EQ(file->GetParents(), std::set<std::string>{"/a"});

    std::unique_ptr<FileInfo> root = upDrive->GetFileInfo("/");
    EXPECT_EQ(root->GetName(), "Dropbox");
    EXPECT_EQ(root->GetFileType(), FileInfo::Folder);
    EXPECT_TRUE(root->GetParents().empty());

    std::unique_ptr<FileInfo> folder = upDrive->CreatFolder("Sub", "/a");
    EXPECT_EQ(folder->GetID(), "/a/sub");
    EXPECT_EQ(folder->GetFileType(), FileInfo::Folder);
    EXPECT_FALSE(Entry("/a/sub").ToJsonString(false).empty());

    std::unique_ptr<FileInfo> gone = upDrive->Delete("/a/report.txt");
    EXPECT_TRUE(gone->IsDeleted());
    EXPECT_EQ(gone->GetID(), "/a/report.txt");
    EXPECT_EQ(gone->GetName(), "Report.TXT");
    // The root's look-up is the only one sent above.
    EXPECT_EQ(RequestsTo("/2/files/get_metadata").size(), 1u);
}

TEST_F(MovesTest, MovesWithinTheEntrysOwnFolder) {
    struct Case {
        std::string from, name, toPath, id;
    };
    for (const Case& c : {Case{"/a/b.txt", "c.txt", "/a/c.txt", "/a/c.txt"},
                          Case{"/b.txt", "c.txt", "/c.txt", "/c.txt"}}) {
        SCOPED_TRACE(c.from);
        CreateFile(c.from, "x");
        fake->ClearRequests();
        std::unique_ptr<FileInfo> moved = upDrive->MoveFile(c.from, c.name, "");
        EXPECT_EQ(moved->GetID(), c.id);
        EXPECT_EQ(moved->GetName(), c.name);
        const std::vector<Json> sent = RequestsTo("/2/files/move_v2");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Json::ParseString(sent[0]["body"].ToString()).Get("to_path").ToString(),
                  c.toPath);
    }
}

// The service does not rename in letter case only: the entry goes through a temporary name
// of its folder, and comes back to its own name when the second step fails.
TEST_F(MovesTest, ACaseOnlyRenameGoesThroughATemporaryName) {
    for (const bool bSecondFails : {false, true}) {
        SCOPED_TRACE(bSecondFails ? "second step refused" : "both steps made");
        CreateFile("/a/d.txt", "x");
        fake->ClearRequests();
        if (bSecondFails) {
            Json rule;
            rule.AddObject("path", Json("/2/files/move_v2"));
            rule.AddObject("status", Json(409));
            rule.AddObject("summary", Json("to/conflict/file/.."));
            rule.AddObject("skip", Json(1));
            Fault(rule.ToJsonString(false));
            EXPECT_THROW(upDrive->MoveFile("/a/d.txt", "D.txt", "/a"), std::exception);
        } else {
            std::unique_ptr<FileInfo> moved = upDrive->MoveFile("/a/d.txt", "D.txt", "/a");
            EXPECT_EQ(moved->GetID(), "/a/d.txt");
            EXPECT_EQ(moved->GetName(), "D.txt");
        }
        const std::vector<Json> sent = RequestsTo("/2/files/move_v2");
        ASSERT_GE(sent.size(), 2u);
        const std::string aside =
            Json::ParseString(sent[0]["body"].ToString()).Get("to_path").ToString();
        EXPECT_EQ(aside.rfind("/a/.", 0), 0u) << aside;
        EXPECT_EQ(Json::ParseString(sent[1]["body"].ToString()).Get("from_path").ToString(), aside);
        EXPECT_EQ(Json::ParseString(sent[1]["body"].ToString()).Get("to_path").ToString(),
                  "/a/D.txt");
        EXPECT_EQ(Entry("/a/d.txt")["name"].ToString(), bSecondFails ? "d.txt" : "D.txt");
        EXPECT_FALSE(Entry(aside));
        upDrive->Delete("/a/d.txt");
    }
}

TEST_F(MovesTest, AMovedAwayPathReadsAsDeleted) {
    CreateFile("/a/b.txt", "b");
    upDrive->MoveFile("/a/b.txt", "b.txt", "/c");
    std::unique_ptr<FileInfo> old = upDrive->GetFileInfo("/a/b.txt");
    EXPECT_TRUE(old->IsDeleted());
    EXPECT_EQ(old->GetID(), "/a/b.txt");
    EXPECT_FALSE(upDrive->GetFileInfo("/c/b.txt")->IsDeleted());
}

// What the service says of missing paths and taken names, as the engine tells them apart.
TEST_F(MovesTest, MissingPathsAndTakenNames) {
    CreateFile("/a/b.txt", "b");
    CreateFile("/a/c.txt", "c");
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo("/never"); }), "system_error 2: /never");
    // The service's summary ends in dots of no fixed number: only its tags are compared.
    EXPECT_EQ(ErrorOf([&] {
                  upDrive->CreatFolder("B.TXT", "/a");
              }).rfind("system_error 17: path/conflict/file/", 0),
              0u);
    EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile("/a/b.txt", "C.txt", ""); }),
              "system_error 17: Move target exists.");
    EXPECT_EQ(ErrorOf([&] {
                  upDrive->MoveFile("/a/gone.txt", "d.txt", "");
              }).rfind("system_error 2: from_lookup/not_found/", 0),
              0u);
    // Nothing moved onto the taken name.
    EXPECT_EQ(Entry("/a/b.txt")["name"].ToString(), "b.txt");
    EXPECT_EQ(fake->Control("dropbox/content", R"({"path": "/a/c.txt"})")["size"].ToInt(), 1);

    std::unique_ptr<FileInfo> gone = upDrive->Delete("/a/Gone/x.txt");
    EXPECT_TRUE(gone->IsDeleted());
    EXPECT_EQ(gone->GetID(), "/a/Gone/x.txt");
    EXPECT_EQ(gone->GetName(), "x.txt");
    EXPECT_EQ(gone->GetParents(), std::set<std::string>{"/a/Gone"});
}

// Each operation's answer to each kind of failing reply.
TEST_F(MovesTest, FailingReplies) {
    struct Case {
        const char* route;
        int status;
        std::string summary;
        std::string text;
        std::function<void()> call;
        std::string raised;
    };
    auto info = [&] { upDrive->GetFileInfo("/x"); };
    auto create = [&] { upDrive->CreatFolder("x", "/"); };
    auto move = [&] { upDrive->MoveFile("/x", "y", "/"); };
    auto remove = [&] { upDrive->Delete("/x"); };
    const Case cases[] = {
        {"files/get_metadata", 404, "", "gone", info, "system_error 2: /x"},
        {"files/get_metadata", 409, "path/not_found/", "", info, "system_error 2: /x"},
        {"files/get_metadata", 409, "path/malformed_path/", "", info,
         "runtime_error: path/malformed_path/... /x"},
        {"files/get_metadata", 500, "", "oops", info, "runtime_error: oops /x"},
        {"files/create_folder_v2", 409, "path/conflict/folder/", "", create,
         "system_error 17: path/conflict/folder/..."},
        {"files/create_folder_v2", 409, "path/insufficient_space/", "", create,
         "system_error 28: not enough space"},
        // Only the leading tag tells: a conflict named further in is another failure.
        {"files/create_folder_v2", 409, "path/disallowed_name/path/conflict/", "", create,
         "system_error 84: name not allowed by the service"},
        {"files/create_folder_v2", 409, "path/no_write_permission/", "", create,
         "runtime_error: path/no_write_permission/..."},
        {"files/create_folder_v2", 404, "", "nothing", create, "runtime_error: nothing"},
        {"files/move_v2", 409, "from_lookup/not_found/", "", move,
         "system_error 2: from_lookup/not_found/..."},
        {"files/move_v2", 409, "to/conflict/folder/", "", move,
         "system_error 17: Move target exists."},
        {"files/move_v2", 409, "", "plain text", move, "runtime_error: plain text"},
        {"files/move_v2", 400, "", "bad request", move, "runtime_error: bad request"},
        {"files/delete_v2", 409, "path_lookup/not_found/", "", remove, "no error"},
        {"files/delete_v2", 409, "path_lookup/locked/", "", remove,
         "runtime_error: path_lookup/locked/..."},
        {"files/delete_v2", 500, "", "not json", remove, "runtime_error: not json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StrPrintf("%s %d %s%s", c.route, c.status, c.summary.c_str(), c.text.c_str()));
        if (std::string(c.route) == "files/delete_v2" && c.summary == "path_lookup/not_found/") {
            Fault(R"({"path": "/2/files/delete_v2", "summary": "path_lookup/not_found/",
                      "error": {".tag": "path_lookup", "path_lookup": {".tag": "not_found"}}})");
        } else {
            FailNext(c.route, c.status, c.summary, c.text);
        }
        EXPECT_EQ(ErrorOf(c.call), c.raised);
        fake->ClearFaults();
    }
}

// Each cause of a refused move has its own code: only a taken target makes the engine list
// again, a refused name sets the entry aside, no space stops uploads.
TEST_F(MovesTest, MoveRefusalsByTheirCause) {
    struct Case {
        std::string summary;
        std::string raised;
    };
    const Case cases[] = {
        {"from_lookup/not_found/", "system_error 2: from_lookup/not_found/..."},
        {"to/conflict/file/", "system_error 17: Move target exists."},
        {"to/conflict/file_ancestor/", "system_error 17: Move target exists."},
        {"to/disallowed_name/", "system_error 84: name not allowed by the service"},
        {"to/malformed_path/", "system_error 84: name not allowed by the service"},
        {"to/insufficient_space/", "system_error 28: not enough space"},
        {"insufficient_quota/", "system_error 28: not enough space"},
        {"cant_move_folder_into_itself/",
         "system_error 22: the folder cannot be moved into itself"},
        {"cant_nest_shared_folder/", "runtime_error: cant_nest_shared_folder/..."},
        {"to/no_write_permission/", "runtime_error: to/no_write_permission/..."},
        {"from_write/disallowed_name/", "runtime_error: from_write/disallowed_name/..."},
    };
    CreateFile("/a/b.txt", "b");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        FailNext("files/move_v2", 409, c.summary);
        EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile("/a/b.txt", "c.txt", ""); }), c.raised);
        fake->ClearFaults();
    }
    EXPECT_EQ(Entry("/a/b.txt")["name"].ToString(), "b.txt");

    // As the service answers it, without a fault.
    CreateFolder("/a/sub");
    EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile("/a", "a", "/a/sub"); }),
              "system_error 22: the folder cannot be moved into itself");
}

// A failure whose body is not JSON (a proxy's 503 with nothing in it) is reported by its
// status, never as a parser's complaint.
TEST_F(MovesTest, ADeleteFailureWithoutABodyNamesItsStatus) {
    CreateFile("/x.txt", "x");
    fake->AddFault(R"({"path": "/2/files/delete_v2", "status": 503, "body": ""})");
    EXPECT_EQ(ErrorOf([&] { upDrive->Delete("/x.txt"); }),
              "runtime_error: files/delete_v2 failed. 503");
    EXPECT_FALSE(Entry("/x.txt").ToJsonString(false).empty());
}

TEST_F(MovesTest, ThrottlingLowersTheWriteAllowanceFirst) {
    const std::pair<const char*, std::function<void(Dropbox&)>> writes[] = {
        {"files/create_folder_v2", [](Dropbox& drive) { drive.CreatFolder("x", "/"); }},
        {"files/move_v2", [](Dropbox& drive) { drive.MoveFile("/x", "y", "/"); }},
        {"files/delete_v2", [](Dropbox& drive) { drive.Delete("/x"); }},
    };
    // Two more writes after one with the full allowance of 3 in 2 s take 2 s; after a
    // throttling reply, with the allowance cut until a quiet window has passed, longer.
    for (bool throttled : {false, true}) {
        for (const auto& [route, call] : writes) {
            SCOPED_TRACE(StrPrintf("%s%s", route, throttled ? " throttled" : ""));
            Connect();
            CreateFolder("/x");
            if (throttled) {
                // Longer than the driver waits out: the write ends as a throttled try at once.
                Throttle(
                    std::string(
                        R"({"reason": "too_many_write_operations", "retry_after": 901, "path": "/2/)") +
                    route + "\"}");
            } else {
                FailNext(route, 500, "");
            }
            const time_t before = ClockTime();
            EXPECT_EQ(ErrorOf([&] {
                          call(*upDrive);
                      }).find(throttled ? "system_error 16" : "runtime_error"),
                      0u);
            upOauth->GetAPIQueries();
            upOauth->GetAPIQueries();
            if (throttled) {
                EXPECT_GT(ClockTime() - before, 2);
            } else {
                EXPECT_EQ(ClockTime() - before, 2);
            }
            fake->ClearFaults();
            fake->Control("dropbox/delete", R"({"path": "/x"})");
        }
    }
}

}  // namespace
