#pragma once
// The weekly schedule of a connection: the hours of each weekday in which it may sync.

#include <array>
#include <ctime>

#include "base/json.h"

class Schedule {
  public:
    class Day {
      public:
        Day();
        // Sets hour i from character i of a string: "1" allows it, anything else forbids it.
        // Characters past the 24th are ignored; hours past the string keep their value.
        void FromJson(Json value);
        // 24 characters of "0" and "1".
        Json GetJson() const;

        // Index: hour of the day in local time.
        std::array<bool, 24> bHour;
    };

    Schedule() = default;
    // Sets each day from the array "weekday"; days past the array keep their value, and
    // elements past the seventh are ignored.
    void FromJson(Json value);
    // {"weekday": [7 strings of 24 characters]}.
    Json GetJson() const;
    // Whether the local hour and weekday of `moment` allow syncing.
    bool IsAllowed(time_t moment) const;

    // Index: day of the week as struct tm counts it, 0 = Sunday.
    std::array<Day, 7> day;
};
