/*
 * These tests feed Schedule weekday arrays as JSON text and check which hours of the week end up
 * allowed, how the record is written back, and which malformed input raises. Each array entry is a
 * day, Sunday first, and each character in it an hour. The last test asks IsAllowed about a moment
 * in local time.
 */
#include "config/schedule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reads into a fresh record, so hours and days the text leaves out show the defaults.
Schedule FromText(const std::string& text) {
    Schedule schedule;
    schedule.FromJson(Json::ParseString(text));
    return schedule;
}

TEST(Schedule, DayStringSetsHoursByPosition) {
    Schedule schedule = FromText(R"({"weekday": ["0101", "x1", "111111111111111111111111000"]})");
    const auto& sunday = schedule.day[0].bHour;
    EXPECT_FALSE(sunday[0]);
    EXPECT_TRUE(sunday[1]);
    EXPECT_FALSE(sunday[2]);
    EXPECT_TRUE(sunday[3]);
    // The string ends after hour 3, and hours it does not reach are allowed.
    for (int h = 4; h < 24; ++h) EXPECT_TRUE(sunday[h]) << h;
    EXPECT_FALSE(schedule.day[1].bHour[0]);  // "x" forbids like "0"
    EXPECT_TRUE(schedule.day[1].bHour[1]);
    for (bool bAllowed : schedule.day[2].bHour) EXPECT_TRUE(bAllowed);  // past 24 ignored
}

TEST(Schedule, ArrayLengthDecidesWhichDaysChange) {
    std::string closed(24, '0');
    std::string nine = R"({"weekday": [)";
    // Builds nine closed days for a week of seven; the two extra entries must be ignored rather
    // than written past the array.
    for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + "\"" + closed + "\"";
    nine += "]}";
    Schedule all = FromText(nine);
    for (const auto& day : all.day)
        for (bool bAllowed : day.bHour) EXPECT_FALSE(bAllowed);

    // Days the array does not reach keep what the record held.
    Schedule some = all;
    some.FromJson(Json::ParseString(R"({"weekday": ["1", "1", "1"]})"));
    EXPECT_TRUE(some.day[2].bHour[0]);
    EXPECT_TRUE(some.day[2].bHour[23]);  // a given day starts from all allowed
    EXPECT_FALSE(some.day[3].bHour[0]);
    EXPECT_FALSE(some.day[6].bHour[23]);
}

TEST(Schedule, GetJsonAlwaysWritesSevenFullDays) {
    // Covers a short day, an empty one and a two-character one. The four days not given must still
    // be written in full.
    Schedule schedule = FromText(R"({"weekday": ["0", "", "10"], "other": 1})");
    Json week = schedule.GetJson().Get("weekday");
    ASSERT_EQ(week.GetArraySize(), 7);
    EXPECT_EQ(week[0].ToString(), "0" + std::string(23, '1'));
    EXPECT_EQ(week[2].ToString(), "10" + std::string(22, '1'));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(week[i].ToString().size(), 24u);
    // The unknown key "other" is dropped on reading and does not return in the output.
    EXPECT_EQ(schedule.GetJson().GetObjectSize(), 1);

    Schedule again;
    again.FromJson(schedule.GetJson());
    EXPECT_EQ(again.GetJson().ToJsonString(false), schedule.GetJson().ToJsonString(false));
}

TEST(Schedule, MalformedSchedulesRaise) {
    Schedule schedule;
    try {
        schedule.FromJson(Json::ParseString(R"({"days": []})"));
        FAIL() << "missing weekday accepted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 59);
        EXPECT_NE(std::string(error.what()).find("Key not exist 'weekday'"), std::string::npos);
    }
    EXPECT_THROW(schedule.FromJson(Json::ParseString(R"({"weekday": "111"})")), std::exception);
    EXPECT_THROW(schedule.FromJson(Json::ParseString(R"({"weekday": [111]})")), std::exception);
}

TEST(Schedule, IsAllowedUsesLocalWeekdayAndHour) {
    Schedule schedule;
    time_t now = 1700000000;
    struct tm local;
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    EXPECT_TRUE(schedule.IsAllowed(now));
    // Closes just the one cell that now falls in, found with localtime_r so that the test does not
    // depend on the machine's time zone. An hour later another cell applies, which is still open.
    schedule.day[local.tm_wday].bHour[local.tm_hour] = false;
    EXPECT_FALSE(schedule.IsAllowed(now));
    EXPECT_TRUE(schedule.IsAllowed(now + 3600));
}

}  // namespace
