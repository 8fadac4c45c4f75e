/*
 * Runs two queries of the same signature through one table of platform.json texts, expecting the
 * same result code, id and empty WAN address from both. A failure must come back as a negative
 * errno with both buffers still holding valid empty strings.
 */
#include "platform/navix_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "temp_dir.h"

namespace {

using Query = int (*)(char (&)[kNavixIdBufferSize], char (&)[kWanIpBufferSize]);

TEST(NavixId, BothQueriesReadTheRecordedIdAndLeaveTheWanAddressEmpty) {
    TestAppDir app;
    const std::string longest(32, 'n');
    struct Case {
        const char* what;
        std::string json;
        int result;
        std::string id;
    };
    const Case cases[] = {
        {"an id", R"({"navix_id": "Nas1-7f3a"})", 0, "Nas1-7f3a"},
        {"32 characters", R"({"navix_id": ")" + longest + R"("})", 0, longest},
        {"too long to hold", R"({"navix_id": ")" + longest + R"(x"})", -ENAMETOOLONG, ""},
        {"no key", "{}", -ENOENT, ""},
        {"an empty id", R"({"navix_id": ""})", -ENOENT, ""},
        {"not a string", R"({"navix_id": 7})", -EINVAL, ""},
        {"a broken file", "{broken", -EINVAL, ""},
    };
    for (Query query : {Get_Recorded_Navix_And_WAN_IP, Get_Navix_And_WAN_IP}) {
        for (const Case& c : cases) {
            app.WritePlatformJson(c.json);
            char navix[kNavixIdBufferSize];
            char wan[kWanIpBufferSize];
            // The fill makes stale bytes visible: the last byte can be zero only if the query
            // wrote it, even for a nine-character id.
            memset(navix, 'x', sizeof navix);
            memset(wan, 'x', sizeof wan);
            EXPECT_EQ(query(navix, wan), c.result) << c.what;
            EXPECT_EQ(navix[kNavixIdBufferSize - 1], '\0') << c.what;
            EXPECT_EQ(std::string(navix), c.id) << c.what;
            EXPECT_EQ(std::string(wan), "") << c.what;
        }
        // The last table row left its broken file behind, so it has to go before the missing-file
        // case; the second query's pass writes it anew.
        unlink((app.EtcPath() + "/platform.json").c_str());
        char navix[kNavixIdBufferSize];
        char wan[kWanIpBufferSize];
        EXPECT_EQ(query(navix, wan), -ENOENT);
        EXPECT_EQ(std::string(navix), "");
    }
}

}  // namespace
