// The connection's call limiters, one per API name, on the fake clock: no request is sent.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baidu/baidu_oauth.h"
#include "base/clock.h"
#include "fake_clock.h"
#include "temp_dir.h"

namespace {

class BaiduLimitsTest : public ::testing::Test {
  protected:
    static std::string CurrentUser() {
        passwd* entry = getpwuid(geteuid());
        return entry ? entry->pw_name : "root";
    }

    TempDir dir;
    FakeClock clock{1750000000};
    BaiduOauth oauth{CurrentUser(), dir / "login.oauth"};
};

using Quotas = std::map<std::string, int>;

TEST_F(BaiduLimitsTest, LimitersAreMadeOncePerName) {
    EXPECT_EQ(oauth.APIQuotas(), (Quotas{{"files_list", 6}, {"files_search", 10}}));
    oauth.GetAPIQueries("files_get");
    oauth.GetAPIQueries("files_get");
    EXPECT_EQ(oauth.APIQuotas(),
              (Quotas{{"files_get", 14}, {"files_list", 6}, {"files_search", 10}}));
    // Throttling reported for a name never used makes its limiter and lowers it.
    oauth.TriggerAPIQueriesLimit("Delete");
    EXPECT_EQ(oauth.APIQuotas().at("Delete"), 14 / 5 + 1);
}

TEST_F(BaiduLimitsTest, EachNameIsSpacedByItsOwnAllowance) {
    const struct {
        const char* api;
        int spacing;
    } cases[] = {{"files_list", 10}, {"files_search", 6}, {"files_get", 4}, {"CreatFolder", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        oauth.GetAPIQueries(c.api);
        const time_t first = ClockTime();
        oauth.GetAPIQueries(c.api);
        EXPECT_EQ(ClockTime() - first, c.spacing);
    }
}

TEST_F(BaiduLimitsTest, SevenListingsFillTheWindow) {
    std::vector<time_t> admitted;
    for (int i = 0; i < 7; ++i) {
        oauth.GetAPIQueries("files_list");
        admitted.push_back(ClockTime());
    }
    for (size_t i = 1; i < admitted.size(); ++i) {
        EXPECT_GE(admitted[i] - admitted[i - 1], 10) << i;
    }
    EXPECT_GE(admitted[6] - admitted[0], 65);
}

TEST_F(BaiduLimitsTest, ThrottlingLowersOnlyItsOwnApi) {
    oauth.GetAPIQueries("files_list");
    oauth.GetAPIQueries("files_search");
    oauth.TriggerAPIQueriesLimit("files_search");
    const Quotas quotas = oauth.APIQuotas();
    EXPECT_LT(quotas.at("files_search"), 10);
    EXPECT_EQ(quotas.at("files_list"), 6);
}

TEST_F(BaiduLimitsTest, OneApisWaitHoldsUpNoOther) {
    // The second listing call must wait; its first one-second step is held here until the
    // other thread's call of another API has been admitted.
    std::mutex mutex;
    std::condition_variable changed;
    bool bWaiting = false;
    bool bRelease = false;
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        std::unique_lock<std::mutex> lock(mutex);
        bWaiting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return bRelease; });
    });
    oauth.GetAPIQueries("files_list");
    auto listing = std::async(std::launch::async, [&] { oauth.GetAPIQueries("files_list"); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return bWaiting; }));
    }
    auto get = std::async(std::launch::async, [&] { oauth.GetAPIQueries("files_get"); });
    const bool bAdmitted = get.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bRelease = true;
        changed.notify_all();
    }
    listing.get();
    get.get();
    clock.SetSleepHook(nullptr);
    EXPECT_TRUE(bAdmitted);
}

}  // namespace
