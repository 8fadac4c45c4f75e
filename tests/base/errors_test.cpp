#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/cgi_error.h"
#include "base/diagnostics.h"
#include "base/throw.h"
#include "fake_clock.h"
#include "log_capture.h"

TEST(Errors, ThrowHelpersAnnounceAndCarryCodes) {
    LogCapture log;
    try {
        THROW_SYSTEM_ERROR_MSG(2, "abc is deleted. ");
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 2);
        EXPECT_EQ(std::string(error.what()), "abc is deleted. : No such file or directory");
    }
    try {
        THROW_GENERIC_ERROR_MSG(4, "read fd timeout");
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().category(), std::generic_category());
    }
    EXPECT_THROW(THROW_SYSTEM_ERROR(13), std::system_error);
    try {
        THROW_CGI_ERROR(5601, "login fail");
    } catch (const CGI_Error& error) {
        EXPECT_EQ(error.GetErrorCode(), 5601);
        EXPECT_STREQ(error.what(), "login fail");
    }
    std::string text = log.Text();
    EXPECT_NE(text.find("Throw system_error abc is deleted. \n"), std::string::npos);
    EXPECT_NE(text.find("Throw system_error 13 Permission denied\n"), std::string::npos);
    EXPECT_NE(text.find("Throw CGI_Error 5601 login fail\n"), std::string::npos);
}

TEST(ErrorManager, ReportsFromTheThirdAddition) {
    FakeClock clock;
    LogCapture log;
    ErrorManager manager;
    EXPECT_FALSE(manager.HasError());
    manager.Add("upload", "id1", "info", "first", 1);
    manager.Add("upload", "id1", "info", "second", 2);
    EXPECT_FALSE(manager.Check("info"));
    EXPECT_FALSE(manager.HasError());
    EXPECT_EQ(manager.GetJsonList().GetArraySize(), 0);
    manager.Add("upload", "id1", "info", "third", 3);
    EXPECT_TRUE(manager.Check("info"));
    EXPECT_TRUE(manager.HasError());
    Json list = manager.GetJsonList();
    ASSERT_EQ(list.GetArraySize(), 1);
    EXPECT_EQ(list[0].ToJsonString(false),
              R"({ "type": "upload", "id": "id1", "info": "info", "msg": "third", "size": 3 })");
}

TEST(ErrorManager, ListIsCappedAndResetsRemove) {
    LogCapture log;
    ErrorManager manager;
    for (int i = 0; i < 150; ++i) {
        char info[8];
        snprintf(info, sizeof(info), "%03d", i);
        for (int n = 0; n < 3; ++n) manager.Add("t", i % 2 ? "odd" : "even", info, "m", 0);
    }
    Json list = manager.GetJsonList();
    ASSERT_EQ(list.GetArraySize(), 100);
    EXPECT_EQ(list[0]["info"].ToString(), "000");
    EXPECT_EQ(list[99]["info"].ToString(), "099");

    manager.ResetID("odd");
    EXPECT_EQ(manager.GetJsonList().GetArraySize(), 75);
    EXPECT_FALSE(manager.Check("001"));
    EXPECT_TRUE(manager.Check("000"));

    std::string before = log.Text();
    manager.ResetInfo("nothing");
    EXPECT_EQ(log.Text(), before);
    manager.ResetInfo("000");
    EXPECT_FALSE(manager.Check("000"));
    EXPECT_NE(log.Text().find("ResetError INFO 000\n"), std::string::npos);
}

TEST(Diagnostics, ErrorDefaultsTimerAndStack) {
    FakeClock clock(1234);
    Error error;
    EXPECT_EQ(error.i64Size, 0);
    EXPECT_EQ(error.i64Time, 1234);
    EXPECT_FALSE(error.toJson().Has("time"));

    LogCapture log;
    {
        Timer timer;
        timer.print("step");
    }
    EXPECT_NE(log.Text().find("Timer step "), std::string::npos);
    EXPECT_NE(log.Text().find("Timer end "), std::string::npos);

    std::string stack = FunctionStack();
    EXPECT_EQ(stack.rfind("1 ", 0), 0u);

    // A stack deeper than 128 frames lists 127 lines.
    std::function<std::string(int)> deep = [&](int depth) -> std::string {
        if (depth == 0) return FunctionStack();
        std::string result = deep(depth - 1);
        return result;
    };
    std::string lines = deep(200);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 127);
}
