#include "platform/lighttpd_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "temp_dir.h"

TEST(LighttpdOptions, PortsAndHttpsFlagsFromPlatformJson) {
    TestAppDir app;
    struct Case {
        const char* json;
        int32_t expected[7];
    };
    const Case cases[] = {
        {R"({"http_port": 8000, "https_port": 8001})", {1, 8000, 1, 8001, 0, 0, 0}},
        {R"({"http_port": 80, "https_port": 0})", {0, 80, 0, 0, 0, 0, 0}},
        {R"({"http_port": 80, "https_port": -1})", {0, 80, 0, -1, 0, 0, 0}},
        {R"({})", {1, 8080, 1, 443, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        app.WritePlatformJson(c.json);
        _T_LIGHTTPD_OPTIONS_ options;
        for (auto& value : options.aiValue) value = 77;
        ASSERT_EQ(Get_Lighttpd_Options(&options), 0) << c.json;
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(options.aiValue[i], c.expected[i]) << c.json << " " << i;
    }
}

TEST(LighttpdOptions, MissingOrBrokenSettingsGiveANegativeErrno) {
    TestAppDir app;
    _T_LIGHTTPD_OPTIONS_ options{};
    app.WritePlatformJson("{broken");
    EXPECT_EQ(Get_Lighttpd_Options(&options), -EINVAL);
    app.WritePlatformJson(R"({"https_port": "443"})");
    EXPECT_EQ(Get_Lighttpd_Options(&options), -EINVAL);
    unlink((app.EtcPath() + "/platform.json").c_str());
    EXPECT_EQ(Get_Lighttpd_Options(&options), -ENOENT);
    EXPECT_EQ(Get_Lighttpd_Options(nullptr), -EINVAL);
}
