#include "net/retry_after.h"

#include <array>
#include <climits>
#include <cstdint>
#include <ctime>

#include "base/clock.h"

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a text left to right; every step either takes what it expects or fails.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : strText(text) {}

    bool Done() const { return strText.empty(); }

    bool Take(std::string_view expected) {
        if (strText.substr(0, expected.size()) != expected) return false;
        strText.remove_prefix(expected.size());
        return true;
    }

    // Exactly `count` digits.
    bool Number(int count, int& value) {
        if (strText.size() < static_cast<size_t>(count)) return false;
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (!IsDigit(strText[i])) return false;
            value = value * 10 + (strText[i] - '0');
        }
        strText.remove_prefix(count);
        return true;
    }

    template <size_t N>
    bool OneOf(const std::array<std::string_view, N>& words, int& index) {
        for (size_t i = 0; i < N; ++i) {
            if (Take(words[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

  private:
    std::string_view strText;
};

struct Date {
    int year = 0;
    int month = 0;  // 0 for January
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

bool TimeOfDay(Cursor& cursor, Date& date) {
    return cursor.Number(2, date.hour) && cursor.Take(":") && cursor.Number(2, date.minute) &&
           cursor.Take(":") && cursor.Number(2, date.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool FixDate(std::string_view text, Date& date) {
    Cursor cursor(text);
    int name = 0;
    return cursor.OneOf(kDays, name) && cursor.Take(", ") && cursor.Number(2, date.day) &&
           cursor.Take(" ") && cursor.OneOf(kMonths, date.month) && cursor.Take(" ") &&
           cursor.Number(4, date.year) && cursor.Take(" ") && TimeOfDay(cursor, date) &&
           cursor.Take(" GMT") && cursor.Done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the year is filled in from its last two digits.
bool Rfc850Date(std::string_view text, Date& date) {
    Cursor cursor(text);
    int name = 0;
    return cursor.OneOf(kLongDays, name) && cursor.Take(", ") && cursor.Number(2, date.day) &&
           cursor.Take("-") && cursor.OneOf(kMonths, date.month) && cursor.Take("-") &&
           cursor.Number(2, date.year) && cursor.Take(" ") && TimeOfDay(cursor, date) &&
           cursor.Take(" GMT") && cursor.Done();
}

// "Sun Nov  6 08:49:37 1994"
bool AscDate(std::string_view text, Date& date) {
    Cursor cursor(text);
    int name = 0;
    if (!cursor.OneOf(kDays, name) || !cursor.Take(" ") || !cursor.OneOf(kMonths, date.month) ||
        !cursor.Take(" ")) {
        return false;
    }
    if (cursor.Take(" ")) {
        if (!cursor.Number(1, date.day)) return false;
    } else if (!cursor.Number(2, date.day)) {
        return false;
    }
    return cursor.Take(" ") && TimeOfDay(cursor, date) && cursor.Take(" ") &&
           cursor.Number(4, date.year) && cursor.Done();
}

bool IsLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool Valid(const Date& date) {
    static constexpr int kLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int length = kLength[date.month] + (date.month == 1 && IsLeap(date.year) ? 1 : 0);
    // 60 is a leap second.
    return date.day >= 1 && date.day <= length && date.hour <= 23 && date.minute <= 59 &&
           date.second <= 60;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int64_t EpochSeconds(const Date& date) {
    return DaysFromCivil(date.year, date.month + 1, date.day) * 86400 + date.hour * 3600 +
           date.minute * 60 + date.second;
}

// A two-digit year more than 50 years ahead of now is the latest past year with those digits.
int FullYear(int twoDigits, time_t now) {
    tm parts{};
    gmtime_r(&now, &parts);
    const int thisYear = parts.tm_year + 1900;
    int year = thisYear - thisYear % 100 + twoDigits;
    if (year > thisYear + 50) year -= 100;
    return year;
}

std::optional<int> DeltaSeconds(std::string_view text) {
    int64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<int> UntilDate(std::string_view text) {
    Date date;
    const time_t now = ClockTime();
    if (Rfc850Date(text, date)) {
        date.year = FullYear(date.year, now);
    } else if (!FixDate(text, date) && !AscDate(text, date)) {
        return std::nullopt;
    }
    if (!Valid(date)) return std::nullopt;
    const int64_t wait = EpochSeconds(date) - static_cast<int64_t>(now);
    if (wait > INT_MAX) return std::nullopt;
    return wait < 0 ? 0 : static_cast<int>(wait);
}

}  // namespace

std::optional<int> ParseRetryAfter(std::string_view value) noexcept {
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    if (IsDigit(value.front())) return DeltaSeconds(value);
    try {
        return UntilDate(value);
    } catch (...) {
        // Only a clock that a test installed could raise here; the header then counts as absent.
        return std::nullopt;
    }
}
