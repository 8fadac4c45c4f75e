// Updates and deletions given the version they read, while another client acts on the item:
// the fake holds one request of the driver for a moment, and the other client writes while it
// is held, after the driver's read and before the service decides.
#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/hashes.h"
#include "driver_test.h"
#include "net/file_media.h"
#include "temp_dir.h"

namespace {

class OneDriveConditionsTest : public OneDriveDriverTest {
  protected:
    void SetUp() override {
        OneDriveDriverTest::SetUp();
        Connect();
        strFile = CreateFile("a.txt", "hello");
        fake->ClearRequests();
    }

    // Runs `call` on a thread while the fake holds the first `method` request to `path` (a
    // regular expression) for a second; once that request is in, `other` acts as another
    // client does. A call that never sends such a request ends before `other` acts. The
    // call's error as ErrorOf gives it.
    std::string WhileHeld(const std::string& method, const std::string& path,
                          const std::function<void()>& other, const std::function<void()>& call) {
        fake->AddFault(R"({"method": ")" + method + R"(", "path_regex": ")" + path +
                       R"(", "delay": 1})");
        std::atomic<bool> bDone{false};
        std::string error;
        std::thread caller([&] {
            error = ErrorOf(call);
            bDone = true;
        });
        while (!bDone && !Sent(method, path)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        other();
        caller.join();
        return error;
    }

    bool Sent(const std::string& method, const std::string& path) {
        for (const Json& request : RequestsOf(method)) {
            if (std::regex_search(request["path"].ToString(), std::regex(path))) return true;
        }
        return false;
    }

    std::string Version() { return upDrive->GetFileInfoUncached(strFile)->GetVersion(); }
    void Edit(const std::string& content) {
        fake->Control("onedrive/edit",
                      R"({"id": ")" + strFile + R"(", "content": ")" + content + "\"}");
    }
    void Rename(const std::string& name) {
        fake->Control("onedrive/rename",
                      R"({"id": ")" + strFile + R"(", "name": ")" + name + "\"}");
    }
    // The service holds `text` as the file's content.
    bool Holds(const std::string& text) {
        const std::string path = local / "expected";
        WriteTextFile(path, text);
        Json held = Content(strFile);
        return held["size"].ToInt64() == static_cast<int64_t>(text.size()) &&
               strcasecmp(held["sha1"].ToString().c_str(), Get_File_Sha1_Hash(path).c_str()) == 0;
    }
    // A local file of `text`.
    std::string Local(const std::string& name, const std::string& text) {
        WriteTextFile(local / name, text);
        return local / name;
    }

    std::string strFile;
    TempDir local;
};

// The hold points of an update: the single request of an empty file, the opening of a session,
// and the read right before the last fragment (the session already opened under the version).
TEST_F(OneDriveConditionsTest, AnotherClientsWriteDuringAnUpdateRefusesIt) {
    struct Case {
        const char* name;
        std::string content;
        const char* method;
        std::string path;
    };
    const std::string item = ItemTarget(strFile);
    const Case cases[] = {
        {"single request", "", "PUT", item + "/content$"},
        {"session opening", "ours", "POST", item + "/createUploadSession$"},
        {"before the last fragment", "ours", "GET", item + "$"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Local(c.name, c.content);
        const std::string seen = Version();
        const std::string theirs = "theirs " + std::to_string(++round);
        File_Media media(path, File_Media::Read);
        const std::string error = WhileHeld(
            c.method, c.path, [&] { Edit(theirs); },
            [&] { upDrive->UpdateFile(media, strFile, seen); });
        EXPECT_EQ(error.rfind("system_error 116:", 0), 0u) << error;
        EXPECT_TRUE(Holds(theirs));
        // No session is left open to be finished later.
        EXPECT_EQ(UploadControl()["sessions"].GetArraySize(), 0);
    }
}

// A rename or move changes the item's eTag, not its content tag: the upload goes through.
TEST_F(OneDriveConditionsTest, AnotherClientsRenameDuringAnUpdateDoesNotRefuseIt) {
    const std::string item = ItemTarget(strFile);
    const struct {
        const char* name;
        std::string content;
        const char* method;
        std::string path;
    } cases[] = {
        {"single request", "", "PUT", item + "/content$"},
        {"session opening", "ours", "POST", item + "/createUploadSession$"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Local(c.name, c.content);
        const std::string seen = Version();
        const std::string name = "renamed" + std::to_string(++round) + ".txt";
        File_Media media(path, File_Media::Read);
        const std::string error = WhileHeld(
            c.method, c.path, [&] { Rename(name); },
            [&] { upDrive->UpdateFile(media, strFile, seen); });
        EXPECT_EQ(error, "no error");
        EXPECT_EQ(Item(strFile)["name"].ToString(), name);
        EXPECT_TRUE(Holds(c.content));
    }
}

TEST_F(OneDriveConditionsTest, TheVersionSentIsTheOneGivenAndNoneWithout) {
    const std::string seen = Version();
    EXPECT_EQ(seen, Item(strFile)["cTag"].ToString());
    const std::string path = Local("b", "ours");
    File_Media media(path, File_Media::Read);
    upDrive->UpdateFile(media, strFile, seen);
    const std::vector<Json> opened = RequestsOf("POST");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(Header(opened[0], "If-Match"), seen);

    // Without a version nothing is sent, and another client's write is overwritten as before.
    fake->ClearRequests();
    Edit("theirs");
    File_Media again(path, File_Media::Read);
    upDrive->UpdateFile(again, strFile);
    upDrive->Delete(strFile);
    for (const char* method : {"POST", "GET", "DELETE"}) {
        for (const Json& request : RequestsOf(method)) {
            EXPECT_EQ(Header(request, "If-Match"), "") << method;
        }
    }
    EXPECT_FALSE(Item(strFile));
}

TEST_F(OneDriveConditionsTest, AnotherClientsWriteBeforeADeleteKeepsTheItem) {
    const std::string seen = Version();
    const std::string error = WhileHeld(
        "DELETE", ItemTarget(strFile) + "$", [&] { Edit("theirs"); },
        [&] { upDrive->Delete(strFile, seen); });
    EXPECT_EQ(error.rfind("system_error 116:", 0), 0u) << error;
    EXPECT_TRUE(Holds("theirs"));
    // The item is read again, not taken from what the driver knew before.
    fake->ClearRequests();
    EXPECT_EQ(upDrive->GetFileInfo(strFile)->GetSize(), 6);

    // A rename meanwhile leaves the content as it was read: the delete goes ahead.
    const std::string renamed = Version();
    Rename("b.txt");
    EXPECT_TRUE(upDrive->Delete(strFile, renamed)->IsDeleted());
    EXPECT_FALSE(Item(strFile));
}

}  // namespace
