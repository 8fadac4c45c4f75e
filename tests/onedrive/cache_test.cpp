#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "fake_clock.h"
#include "onedrive/onedrive_file_info_cache.h"

namespace {

using std::chrono::seconds;

std::string Name(const Json& record) {
    return record["name"].ToString();
}

Json Record(const std::string& name) {
    Json record;
    record.AddObject("name", Json(name));
    return record;
}

TEST(OneDriveCache, FreshFor299SecondsThenGone) {
    FakeClock clock(1700000000);
    OneDriveFileInfoCache cache;
    cache.Set("a", Record("a1"));
    clock.Advance(seconds(100));
    cache.Set("b", Record("b1"));
    clock.Advance(seconds(199));
    Json out(nullptr);
    ASSERT_TRUE(cache.Get("a", out));
    EXPECT_EQ(Name(out), "a1");
    clock.Advance(seconds(1));
    EXPECT_FALSE(cache.Get("a", out));
    EXPECT_EQ(Name(out), "a1");  // a miss leaves the caller's value as it was
    EXPECT_TRUE(cache.Get("b", out));
    EXPECT_FALSE(cache.Get("never stored", out));
}

TEST(OneDriveCache, StoringAgainRestartsTheLifetimeAndKeepsOneRecord) {
    FakeClock clock(1700000000);
    OneDriveFileInfoCache cache;
    cache.Set("a", Record("old"));
    clock.Advance(seconds(200));
    cache.Set("a", Record("new"));
    // The first store's time passes: the record stored later stays.
    clock.Advance(seconds(299));
    Json out(nullptr);
    ASSERT_TRUE(cache.Get("a", out));
    EXPECT_EQ(Name(out), "new");
    clock.Advance(seconds(1));
    EXPECT_FALSE(cache.Get("a", out));

    cache.Set("a", Record("x"));
    cache.RemoveFileInfo("a");
    cache.RemoveFileInfo("a");
    EXPECT_FALSE(cache.Get("a", out));
}

TEST(OneDriveCache, CallersNeverShareTheStoredRecord) {
    FakeClock clock(1700000000);
    OneDriveFileInfoCache cache;
    Json stored = Record("kept");
    cache.Set("a", stored);
    stored.AddObject("name", Json("changed after the store"));
    Json out(nullptr);
    ASSERT_TRUE(cache.Get("a", out));
    EXPECT_EQ(Name(out), "kept");
    out.AddObject("name", Json("changed after the lookup"));
    Json again(nullptr);
    ASSERT_TRUE(cache.Get("a", again));
    EXPECT_EQ(Name(again), "kept");
}

}  // namespace
