#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "base/settings.h"
#include "drive_fixture.h"

namespace {

using ListingTest = DriveTest;

// Every entry of the listing by id, failing on an entry seen twice.
std::map<std::string, std::string> ReadAll(FileList& list) {
    std::map<std::string, std::string> seen;
    while (list.HasMore()) {
        auto entry = list.Next();
        EXPECT_TRUE(seen.emplace(entry->GetID(), entry->GetName()).second) << entry->GetID();
    }
    EXPECT_EQ(list.GetCursor(), "");
    EXPECT_FALSE(list.HasMore());
    return seen;
}

std::set<std::string> Ids(const Json& array) {
    std::set<std::string> ids;
    for (int i = 0; i < array.GetArraySize(); ++i) ids.insert(array[i].ToString());
    return ids;
}

class LargeFolderTest : public ListingTest {
  protected:
    void SetUp() override {
        ListingTest::SetUp();
        strFolder = CreateFolder("Big");
        setOwned = Ids(Create(R"({"name": "f", "count": 2500, "parent": ")" + strFolder + "\"}"));
        // Neither shared items nor trashed ones are listed.
        Create(R"({"name": "shared", "count": 3, "owner": "friend@example.com", "parent": ")" +
               strFolder + "\"}");
        const std::string trashed =
            Create(R"({"name": "bin", "content": "x", "parent": ")" + strFolder + "\"}")
                .Get("id")
                .ToString();
        fake->Control("drive/trash", R"({"id": ")" + trashed + "\"}");
        Connect();
        fake->ClearRequests();
    }

    void ExpectAllOwned(FileList& list) {
        auto seen = ReadAll(list);
        std::set<std::string> ids;
        for (const auto& [id, name] : seen) ids.insert(id);
        EXPECT_EQ(ids, setOwned);
    }

    std::string strFolder;
    std::set<std::string> setOwned;
};

TEST_F(LargeFolderTest, PagesOfAThousandOneCallASecond) {
    RecordSleeps();
    auto list = upDrive->ListFolder(strFolder);
    ExpectAllOwned(*list);
    auto requests = DriveRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0],
              std::string("GET /drive/v3/files?corpus=user&pageSize=1000&fields=kind%2C"
                          "nextPageToken%2Cfiles(") +
                  GoogleDrive::str_metadata_fields + ")&q=trashed%3Dfalse%20and%20%27" + strFolder +
                  "%27%20in%20parents%20and%20%27owner%40example.com%27%20in%20owners");
    EXPECT_NE(requests[1].find("&pageToken="), std::string::npos);
    EXPECT_EQ(Sleeps(), (std::vector<long>{1, 1, 1}));
}

TEST_F(LargeFolderTest, EmptyPagesWithATokenDoNotEndTheListing) {
    // 2,500 entries in pages of 7 are 358 pages; empty ones come first, in the middle and
    // before the last.
    SetPaging(R"({"page_size": 7, "empty_pages": [0, 1, 150, 357]})");
    auto list = upDrive->ListFolder(strFolder);
    ExpectAllOwned(*list);
    EXPECT_EQ(DriveRequests().size(), 358u + 4u);
}

TEST_F(LargeFolderTest, AStopWhilePagingRaises) {
    SetPaging(R"({"page_size": 7, "empty_pages": [1]})");
    std::atomic<bool> running{true};
    upDrive->SetRunningFlag(&running);
    auto list = upDrive->ListFolder(strFolder);
    for (int i = 0; i < 7; ++i) list->Next();
    running = false;
    EXPECT_THROW(list->HasMore(), std::runtime_error);
}

TEST_F(ListingTest, FailedPagesAreRetriedWithBackOff) {
    Connect();
    const std::string folder = CreateFolder("F");
    Create(R"({"name": "a", "content": "", "parent": ")" + folder + "\"}");
    for (int failures : {5, 6}) {
        SCOPED_TRACE(failures);
        fake->Control("drive/fault", R"({"reason": "backendError", "path": "/drive/v3/files",
                                         "times": )" +
                                         std::to_string(failures) + "}");
        RecordSleeps();
        if (failures == 5) {
            auto list = upDrive->ListFolder(folder);
            EXPECT_EQ(ReadAll(*list).size(), 1u);
        } else {
            try {
                upDrive->ListFolder(folder);
                FAIL();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Backend Error");
            }
        }
        std::vector<long> sleeps = Sleeps();
        ASSERT_GE(sleeps.size(), 5u);
        EXPECT_EQ(std::vector<long>(sleeps.end() - 5, sleeps.end()),
                  (std::vector<long>{1, 2, 4, 8, 16}));
        fake->ClearFaults();
    }
}

TEST_F(ListingTest, AStopCutsTheBackOffShortAndEndsTheAttempts) {
    Connect();
    const std::string folder = CreateFolder("F");
    std::atomic<bool> running{true};
    upDrive->SetRunningFlag(&running);
    struct ExitFlagReset {
        ~ExitFlagReset() { g_bExitProgram = false; }
    } reset;
    struct Case {
        const char* name;
        std::atomic<bool>* flag;
        bool value;
        const char* error;  // what the listing raises
    };
    const Case cases[] = {
        // The failure at hand: the task is stopping, the next run lists again.
        {"task stopped", &running, false, "Backend Error"},
        // What the limiter would raise for the next request; no failure of a file.
        {"process exiting", &g_bExitProgram, true, "Program is exiting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->Control("drive/fault", R"({"reason": "backendError", "path": "/drive/v3/files",
                                         "times": -1})");
        fake->ClearRequests();
        // Three attempts fail; the stop comes one second into the 4-second back-off.
        int steps = 0;
        clock.SetSleepHook([&](std::chrono::nanoseconds) {
            if (DriveRequests().size() == 3 && ++steps == 1) *c.flag = c.value;
        });
        try {
            upDrive->ListFolder(folder);
            FAIL() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        clock.SetSleepHook(nullptr);
        EXPECT_EQ(steps, 1);
        EXPECT_EQ(DriveRequests().size(), 3u);
        fake->ClearFaults();
        running = true;
        g_bExitProgram = false;
    }
}

TEST_F(ListingTest, ARefusedTokenIsRefreshedAndTheRetrySucceeds) {
    Connect();
    const std::string folder = CreateFolder("F");
    Create(R"({"name": "a", "content": "", "parent": ")" + folder + "\"}");
    const std::string before = upOauth->Get_AccessToken();
    fake->Control("drive/fault", R"({"reason": "authError", "path": "/drive/v3/files"})");
    fake->ClearRequests();
    auto list = upDrive->ListFolder(folder);
    EXPECT_EQ(ReadAll(*list).size(), 1u);
    Json log = fake->Requests();
    ASSERT_EQ(log.GetArraySize(), 3);
    EXPECT_EQ(log[0]["path"].ToString(), "/drive/v3/files");
    EXPECT_EQ(log[1]["path"].ToString(), "/o/oauth2/token");
    EXPECT_EQ(log[2]["path"].ToString(), "/drive/v3/files");
    EXPECT_NE(upOauth->Get_AccessToken(), before);
}

TEST_F(ListingTest, QuotedValuesListExactlyTheirFolder) {
    SetAccount(R"({"email": "o'neil@example.com"})");
    Connect();
    const std::string odd = R"(it's\a 'folder')";
    Create(R"({"name": "odd", "type": "folder", "id": "it's\\a 'folder'"})");
    const std::set<std::string> inside =
        Ids(Create(R"({"name": "in", "count": 3, "parent": "it's\\a 'folder'"})"));
    const std::string plain = CreateFolder("it");
    Create(R"({"name": "out", "count": 2, "parent": ")" + plain + "\"}");
    auto seen = ReadAll(*upDrive->ListFolder(odd));
    std::set<std::string> ids;
    for (const auto& [id, name] : seen) ids.insert(id);
    EXPECT_EQ(ids, inside);
    EXPECT_EQ(ReadAll(*upDrive->ListFolder(plain)).size(), 2u);
    EXPECT_EQ(GoogleDrive::QuoteQueryValue(R"(a'b\c)"), R"('a\'b\\c')");
}

TEST_F(ListingTest, AnEmptyFolderEndsAtOnce) {
    Connect();
    auto list = upDrive->ListFolder(CreateFolder("Empty"));
    EXPECT_FALSE(list->HasNext());
    EXPECT_FALSE(list->HasMore());
    try {
        list->Next();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Out of list range.");
    }
}

}  // namespace
