#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/strprintf.h"
#include "driver_test.h"
#include "onedrive/onedrive_lists.h"

namespace {

class OneDriveListsTest : public OneDriveDriverTest {
  protected:
    void SetUp() override {
        OneDriveDriverTest::SetUp();
        Connect();
    }

    // The address of the feed's present state, as a new feed reaches it.
    std::string LatestCursor() {
        auto feed = upDrive->ListChange();
        EXPECT_FALSE(feed->HasMore());
        return feed->GetCursor();
    }

    // A folder holding `count` empty files; their ids in `ids`.
    std::string FolderOf(int count, std::set<std::string>& ids) {
        const std::string folder = CreateFolder("Folder");
        Json items(Json::Array);
        for (int i = 0; i < count; ++i) {
            Json rule;
            rule.AddObject("name", Json(StrPrintf("f%04d", i)));
            rule.AddObject("parent", Json(folder));
            rule.AddObject("content", Json(""));
            items.ArrayAdd(rule);
        }
        Json rule;
        rule.AddObject("items", items);
        Json made = Create(rule.ToJsonString(false));
        for (int i = 0; i < made.GetArraySize(); ++i) ids.insert(made[i].ToString());
        EXPECT_EQ(ids.size(), static_cast<size_t>(count));
        return folder;
    }

    // A full address of the fake as the request log shows it.
    std::string Target(const std::string& address) {
        const std::string base = fake->Url();
        return address.rfind(base, 0) == 0 ? address.substr(base.size()) : address;
    }

    // Every id of the listing, the page addresses it fetched after the first in `cursors`.
    static std::set<std::string> ReadAll(FileList& list, std::vector<std::string>* cursors) {
        std::set<std::string> ids;
        for (;;) {
            const std::string cursor = list.GetCursor();
            if (cursors && !cursor.empty() && (cursors->empty() || cursors->back() != cursor)) {
                cursors->push_back(cursor);
            }
            if (!list.HasMore()) break;
            while (list.HasNext()) EXPECT_TRUE(ids.insert(list.Next()->GetID()).second);
        }
        EXPECT_EQ(list.GetCursor(), "");
        return ids;
    }

    std::string DeltaPath() { return ItemTarget("root") + "/delta"; }
};

TEST_F(OneDriveListsTest, AFolderOfTwoThousandFiveHundredInThreePages) {
    std::set<std::string> ids;
    const std::string folder = FolderOf(2500, ids);
    fake->ClearRequests();
    auto list = upDrive->ListFolder(folder);
    std::vector<std::string> cursors;
    EXPECT_EQ(ReadAll(*list, &cursors), ids);
    // The next links are taken as the service gave them.
    ASSERT_EQ(cursors.size(), 2u);
    EXPECT_EQ(GraphRequests(),
              (std::vector<std::string>{"GET " + ItemTarget(folder) + "/children?$top=1000",
                                        "GET " + Target(cursors[0]), "GET " + Target(cursors[1])}));
    // Every listed entry is cached: reading one asks nothing.
    fake->ClearRequests();
    EXPECT_EQ(upDrive->GetFileInfo(*ids.begin())->GetID(), *ids.begin());
    EXPECT_TRUE(GraphRequests().empty());
}

TEST_F(OneDriveListsTest, NextFetchesTheFollowingPageAndEndsWithAnError) {
    std::set<std::string> ids;
    const std::string folder = FolderOf(3, ids);
    SetPaging(2);
    fake->ClearRequests();
    auto list = upDrive->ListFolder(folder);
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) seen.insert(list->Next()->GetID());
    EXPECT_EQ(seen, ids);
    EXPECT_EQ(GraphRequests().size(), 2u);
    EXPECT_EQ(ErrorOf([&] { list->Next(); }), "runtime_error: Out of list range.");
}

TEST_F(OneDriveListsTest, EmptyPagesThatLinkOnDoNotEndTheListing) {
    std::set<std::string> ids;
    const std::string folder = FolderOf(5, ids);
    // Pages of two: three pages, with empty ones before the first, the second and after
    // the last.
    SetPaging(2, {0, 1, 3});
    auto list = upDrive->ListFolder(folder);
    EXPECT_EQ(ReadAll(*list, nullptr), ids);
}

TEST_F(OneDriveListsTest, AStopWhilePagesRemainRaises) {
    std::set<std::string> ids;
    const std::string folder = FolderOf(5, ids);
    SetPaging(2, {1});
    std::atomic<bool> running{true};
    upDrive->SetRunningFlag(&running);
    auto list = upDrive->ListFolder(folder);
    while (list->HasNext()) list->Next();
    running = false;
    EXPECT_EQ(ErrorOf([&] { list->HasMore(); }), "runtime_error: Listing stopped before its end.");
}

TEST_F(OneDriveListsTest, AListingResumesFromItsCursorAsItStands) {
    std::set<std::string> ids;
    const std::string folder = FolderOf(5, ids);
    SetPaging(2);
    auto first = upDrive->ListFolder(folder);
    std::set<std::string> seen;
    while (first->HasNext()) seen.insert(first->Next()->GetID());
    const std::string cursor = first->GetCursor();
    fake->ClearRequests();
    auto resumed = upDrive->ListFolder("ignored", cursor);
    for (const std::string& id : ReadAll(*resumed, nullptr)) seen.insert(id);
    EXPECT_EQ(seen, ids);
    EXPECT_EQ(GraphRequests().at(0), "GET " + Target(cursor));
}

TEST_F(OneDriveListsTest, RefusedListingPages) {
    const std::string folder = CreateFolder("Folder");
    struct Case {
        const char* fault;
        const char* error;
    };
    const Case cases[] = {
        {R"({"code": "accessDenied", "message": "No access."})", "runtime_error: No access."},
        {R"({"status": 500, "body": "<html>gateway</html>"})",
         "runtime_error: List files failed. 500"},
        {R"({"status": 200, "body": {"@odata.nextLink": "x"}})",
         "system_error 59: Key not exist 'value'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Json rule = Json::ParseString(c.fault);
        rule.AddObject("path", Json(ItemTarget(folder) + "/children"));
        if (rule.Has("code")) {
            Fault(rule.ToJsonString(false));
        } else {
            fake->AddFault(rule.ToJsonString(false));
        }
        EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder(folder); }), c.error);
    }
}

// The cursor of a new feed is the link of the state when it was made, asked for at once:
// kept as "latest", it would be resolved only when next read, after whatever changed
// meanwhile.
TEST_F(OneDriveListsTest, ANewFeedResolvesTheLatestStateAtOnce) {
    fake->ClearRequests();
    auto feed = upDrive->ListChange();
    ASSERT_EQ(GraphRequests().size(), 1u);
    EXPECT_TRUE(feed->HasCursor());
    EXPECT_EQ(feed->GetCursor().rfind(fake->Url("/v1.0/me/drive/"), 0), 0u);
    EXPECT_NE(feed->GetCursor(), fake->Url(DeltaPath() + "?token=latest"));
    // The service answers "latest" with no entries.
    EXPECT_FALSE(feed->HasNext());
}

TEST_F(OneDriveListsTest, TheFeedFollowedToItsStoredCursor) {
    const std::string kept = CreateFile("kept.txt", "one");
    const std::string gone = CreateFile("gone.txt", "two");
    upDrive->GetFileInfo(kept);
    const std::string cursor = LatestCursor();
    const std::string folder = CreateFolder("New");
    fake->Control("onedrive/edit", R"({"id": ")" + kept + R"(", "content": "three"})");
    fake->Control("onedrive/delete", R"({"id": ")" + gone + "\"}");
    SetPaging(2);

    const time_t before = ClockTime();
    auto feed = upDrive->ListChange(cursor);
    std::map<std::string, std::unique_ptr<FileChange>> changes;
    while (feed->HasMore()) {
        while (feed->HasNext()) {
            auto change = feed->Next();
            const std::string id = change->GetFileID();
            changes[id] = std::move(change);
        }
    }
    const time_t after = ClockTime();
    ASSERT_EQ(changes.count(folder), 1u);
    ASSERT_EQ(changes.count(kept), 1u);
    ASSERT_EQ(changes.count(gone), 1u);

    fake->ClearRequests();
    // A folder comes whole with the feed.
    auto made = changes[folder]->GetFileInfo();
    EXPECT_EQ(made->GetName(), "New");
    EXPECT_EQ(made->GetFileType(), FileInfo::Folder);
    EXPECT_EQ(changes[folder]->GetTime(), 0);
    EXPECT_TRUE(GraphRequests().empty());
    // A file is read anew, past the record cached before the change.
    EXPECT_EQ(changes[kept]->GetFileInfo()->GetSize(), 5);
    EXPECT_EQ(GraphRequests(), std::vector<std::string>{"GET " + ItemTarget(kept)});
    EXPECT_TRUE(changes[gone]->IsDeleted());
    EXPECT_FALSE(changes[gone]->GetFileInfo());
    // When the feed told of it (the limiter's pacing moves the clock on).
    EXPECT_GE(changes[gone]->GetTime(), before);
    EXPECT_LE(changes[gone]->GetTime(), after);

    // The pass ends at the delta link, which answers nothing while nothing changes.
    const std::string stored = feed->GetCursor();
    fake->ClearRequests();
    auto next = upDrive->ListChange(stored);
    EXPECT_FALSE(next->HasMore());
    EXPECT_EQ(GraphRequests(), std::vector<std::string>{"GET " + Target(stored)});
}

TEST_F(OneDriveListsTest, TheCursorMovesToTheNextLinkBeforeTheDeltaLink) {
    const std::string start = fake->Url(DeltaPath() + "?token=start");
    const std::string next = fake->Url(DeltaPath() + "?token=next");
    fake->AddFault(StrPrintf(
        R"({"path": "%s", "status": 200, "body": {"value": [], "@odata.nextLink": "%s",
            "@odata.deltaLink": "%s"}})",
        DeltaPath().c_str(), next.c_str(), fake->Url(DeltaPath() + "?token=delta").c_str()));
    fake->AddFault(
        StrPrintf(R"({"path": "%s", "status": 200, "body": {"value": []}})", DeltaPath().c_str()));
    auto feed = upDrive->ListChange(start);
    EXPECT_FALSE(feed->HasMore());
    EXPECT_EQ(feed->GetCursor(), next);
    // A page with neither link leaves the cursor where it was.
    EXPECT_FALSE(feed->HasMore());
    EXPECT_EQ(feed->GetCursor(), next);
}

TEST_F(OneDriveListsTest, RefusedFeedPages) {
    struct Case {
        const char* name;
        std::function<void()> refuse;
        const char* error;
    };
    const Case cases[] = {
        {"expired token", [this] { DeltaControl(R"({"expire": true})"); },
         "system_error 33: change failed."},
        {"Bad Argument",
         [this] {
             Fault(R"({"path_regex": "/delta$", "code": "invalidRequest", "status": 500,
                         "message": "Bad Argument"})");
         },
         "system_error 33: change failed."},
        {"400", [this] { Fault(R"({"path_regex": "/delta$", "code": "invalidRequest"})"); },
         "system_error 33: change failed."},
        {"503",
         [this] {
             Fault(R"({"path_regex": "/delta$", "code": "serviceNotAvailable", "status": 503,
                         "message": "Later."})");
         },
         "runtime_error: Later."},
        {"bare 502",
         [this] { fake->AddFault(R"({"path_regex": "/delta$", "status": 502, "body": "x"})"); },
         "runtime_error: List changes failed. 502"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cursor = LatestCursor();
        c.refuse();
        auto feed = upDrive->ListChange(cursor);
        EXPECT_EQ(ErrorOf([&] { feed->HasMore(); }), c.error);
        // A failed fetch leaves the cursor as it was.
        EXPECT_EQ(feed->GetCursor(), cursor);
        fake->ClearFaults();
    }
}

// The same changes answered again and again under new addresses.
TEST_F(OneDriveListsTest, RepeatedPagesEndTheCursorOnOneDriverOnly) {
    struct Case {
        int repeats;
        const char* error;
    };
    for (const Case& c :
         {Case{5, "no error"}, Case{6, "system_error 33: change list response same data."}}) {
        SCOPED_TRACE(c.repeats);
        const std::string cursor = LatestCursor();
        CreateFile(StrPrintf("r%d.txt", c.repeats), "x");
        DeltaControl(StrPrintf(R"({"repeat": %d})", c.repeats));
        auto feed = upDrive->ListChange(cursor);
        EXPECT_EQ(ErrorOf([&] {
                      while (feed->HasMore()) {
                          while (feed->HasNext()) feed->Next();
                      }
                  }),
                  c.error);
    }

    // Seven drivers, as seven tasks of one connection build them, each fetching one of the
    // seven identical pages.
    const std::string cursor = LatestCursor();
    CreateFile("seven.txt", "x");
    DeltaControl(R"({"repeat": 6})");
    std::string next = cursor;
    std::vector<std::unique_ptr<OneDrive>> drivers;
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        drivers.push_back(std::make_unique<OneDrive>(*upOauth, dir.Path()));
        auto feed = drivers.back()->ListChange(next);
        EXPECT_EQ(ErrorOf([&] {
                      ASSERT_TRUE(feed->HasMore());
                      while (feed->HasNext()) feed->Next();
                  }),
                  "no error");
        next = feed->GetCursor();
    }
}

TEST(OneDriveChangeRepeatsTest, CountsPagesRepeatedUnderNewAddresses) {
    Json page = Json::ParseString(R"([{"id": "A"}])");
    Json other = Json::ParseString(R"([{"id": "B"}])");
    Json empty(Json::Array);
    struct Step {
        const char* cursor;
        Json page;
    };
    auto run = [](const std::vector<Step>& steps) {
        OneDriveChangeRepeats record;
        try {
            for (const Step& step : steps) record.Check(step.cursor, step.page);
        } catch (const std::system_error& error) {
            return error.code().value();
        }
        return 0;
    };
    // Five repeats are borne, the sixth is not.
    EXPECT_EQ(run({{"a", page}, {"b", page}, {"c", page}, {"d", page}, {"e", page}, {"f", page}}),
              0);
    EXPECT_EQ(run({{"a", page},
                   {"b", page},
                   {"c", page},
                   {"d", page},
                   {"e", page},
                   {"f", page},
                   {"g", page}}),
              33);
    // The same address twice, an empty page or another batch in between starts the count
    // again.
    for (const Step& reset : {Step{"c", page}, Step{"x", empty}, Step{"y", other}}) {
        SCOPED_TRACE(reset.cursor);
        EXPECT_EQ(run({{"a", page},
                       {"b", page},
                       {"c", page},
                       reset,
                       {"d", page},
                       {"e", page},
                       {"f", page},
                       {"g", page},
                       {"h", page}}),
                  0);
    }
}

}  // namespace
