// Folder listings in pages of up to 10,000 entries, resumed by offset.

#include <gtest/gtest.h>

#include "yandex_fixture.h"

namespace {

using YandexListTest = YandexTest;

TEST_F(YandexListTest, PagesByEntryCount) {
    struct Case {
        int entries;
        size_t requests;
    } cases[] = {{0, 1}, {10000, 1}, {10001, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        fake->Control("yandex/reset", "{\"now\": " + std::to_string(kNow) + "}");
        YandexFakeCreateFolder(*fake, "/big");
        if (c.entries > 0) YandexFakeCreateMany(*fake, "/big/f", c.entries);
        Connect();
        std::unique_ptr<FileList> list = upDrive->ListFolder("/big");
        std::vector<std::string> ids = ReadAll(*list);
        ASSERT_EQ(ids.size(), static_cast<size_t>(c.entries));
        if (c.entries > 0) {
            EXPECT_EQ(ids.front(), "/big/f00000");
            EXPECT_EQ(ids.back(), "/big/f" +
                                      std::string(5 - std::to_string(c.entries - 1).size(), '0') +
                                      std::to_string(c.entries - 1));
        }
        std::vector<Json> pages = RequestsTo("GET", kResources);
        ASSERT_EQ(pages.size(), c.requests);
        EXPECT_EQ(Query(pages[0], "offset"), "0");
        EXPECT_EQ(Query(pages[0], "limit"), "10000");
        if (c.requests == 2) {
            EXPECT_EQ(Query(pages[1], "offset"), "10000");
        }
        EXPECT_EQ(list->GetCursor(), std::to_string(c.entries));
    }
    // Every parameter sent is one the service defines.
    EXPECT_EQ(fake->Control("yandex/warnings").GetArraySize(), 0);
}

TEST_F(YandexListTest, FromACursor) {
    YandexFakeCreateFolder(*fake, "/d");
    YandexFakeCreateMany(*fake, "/d/f", 300);
    Connect();
    std::unique_ptr<FileList> list = upDrive->ListFolder("/d", "250");
    std::vector<std::string> ids = ReadAll(*list);
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), "/d/f00250");
    EXPECT_EQ(Query(RequestsTo("GET", kResources)[0], "offset"), "250");
}

TEST_F(YandexListTest, SmallPagesOfTheServiceAreFollowed) {
    YandexFakeCreateFolder(*fake, "/d");
    YandexFakeCreateMany(*fake, "/d/f", 25);
    YandexFakePageSize(*fake, 10);
    Connect();
    std::unique_ptr<FileList> list = upDrive->ListFolder("/d");
    EXPECT_EQ(ReadAll(*list).size(), 25u);
    EXPECT_EQ(RequestsTo("GET", kResources).size(), 3u);
}

TEST_F(YandexListTest, Refusals) {
    Connect();
    EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder("/missing"); }),
              "system_error 2: list 404 '/missing'.Resource not found.");
    YandexFakeError(*fake, "GET", kResources, 401, "UnauthorizedError", "Unauthorized", 2);
    EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder("/"); }),
              "AuthFailed: access token refused: Unauthorized");
    Fault(R"({"path": "/v1/disk/resources", "status": 503, "body": "busy"})");
    EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder("/"); }), "runtime_error: busy");
    EXPECT_EQ(upDrive->ListChange(), nullptr);
    EXPECT_FALSE(upDrive->SupportChange());
}

}  // namespace
