/*
 * Holds a week as seven days of 24 hour flags, converts it to and from strings of "0" and "1", and
 * looks up the flag for a given moment.
 */
#include "config/schedule.h"

#include <string>

// Starts with every hour allowed, so a schedule that was never read blocks nothing.
Schedule::Day::Day() {
    bHour.fill(true);
}

void Schedule::Day::FromJson(Json value) {
    const std::string text = value.ToString();
    // "01" forbids hour 0, allows hour 1 and leaves hours 2 to 23 untouched.
    for (size_t i = 0; i < text.size() && i < bHour.size(); ++i) bHour[i] = text[i] == '1';
}

Json Schedule::Day::GetJson() const {
    std::string text;
    for (bool bAllowed : bHour) text += bAllowed ? '1' : '0';
    return Json(text);
}

void Schedule::FromJson(Json value) {
    Json week = value.Get("weekday");
    const int size = week.GetArraySize();
    for (int i = 0; i < size && i < static_cast<int>(day.size()); ++i) {
        // Within a day the file gives, hours its string does not reach are allowed.
        Day fresh;
        fresh.FromJson(week[i]);
        day[i] = fresh;
    }
}

Json Schedule::GetJson() const {
    Json week(Json::Array);
    for (const Day& one : day) week.ArrayAdd(one.GetJson());
    Json result;
    result.AddObject("weekday", week);
    return result;
}

bool Schedule::IsAllowed(time_t moment) const {
    struct tm local;
    // A moment that cannot be converted to local time counts as allowed.
    if (!localtime_r(&moment, &local)) return true;
    return day[local.tm_wday].bHour[local.tm_hour];
}
