#include "base/names.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/timetext.h"
#include "fake_clock.h"
#include "log_capture.h"

namespace {

// Runs the test in a fixed time zone, so that "today" is known.
class UtcZone {
  public:
    UtcZone() {
        const char* tz = getenv("TZ");
        if (tz) strPrevious = tz, bHad = true;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcZone() {
        bHad ? setenv("TZ", strPrevious.c_str(), 1) : unsetenv("TZ");
        tzset();
    }

  private:
    bool bHad = false;
    std::string strPrevious;
};

}  // namespace

TEST(Names, ConflictNames) {
    UtcZone zone;
    FakeClock clock(StringtoTime("2024-01-05T12:00:00Z"));
    struct Case {
        const char* name;
        int n;
        const char* conflict;
    };
    const Case cases[] = {
        {"report.pdf", 2, "report_2024-1-5_conflict (2).pdf"},
        {"a.tar.gz", 2, "a.tar_2024-1-5_conflict (2).gz"},
        {"README", 2, "README_2024-1-5_conflict (2)"},
        {".profile", 2, "_2024-1-5_conflict (2).profile"},
        {"x.", 2, "x_2024-1-5_conflict (2)."},
        {"a:b.txt", 2, "a_b_2024-1-5_conflict (2).txt"},
        {"a?b", 0, "a_b"},
        {"n", -1, "n_2024-1-5_conflict (-1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetConflictName(c.name, c.n), c.conflict) << c.name;
    EXPECT_EQ(StripFileName("<>:\"/\\|?*ok"), "_________ok");
}

TEST(Names, AConflictNameIsKnownForItsOriginalOnAnyDate) {
    struct Case {
        const char* name;
        const char* original;
        bool bConflict;
    };
    const Case cases[] = {
        {"report_2024-1-5_conflict (2).pdf", "report.pdf", true},
        {"report_2026-12-14_conflict (13).pdf", "report.pdf", true},
        {"a.tar_2024-1-5_conflict (1).gz", "a.tar.gz", true},
        {"README_2024-1-5_conflict (1)", "README", true},
        {"a_b_2024-1-5_conflict (1).txt", "a:b.txt", true},
        {"report.pdf", "report.pdf", false},
        {"report_2024-1-5_conflict (2).txt", "report.pdf", false},
        {"other_2024-1-5_conflict (2).pdf", "report.pdf", false},
        {"report_2024-1_conflict (2).pdf", "report.pdf", false},
        {"report_2024-1-5_conflict ().pdf", "report.pdf", false},
        {"report_2024-1-5_conflict (2) copy.pdf", "report.pdf", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsConflictNameOf(c.name, c.original), c.bConflict) << c.name;
}

TEST(Names, ExtensionsAndServiceRules) {
    EXPECT_EQ(GetFileNameWithoutExt("a.tar.gz"), "a.tar");
    EXPECT_EQ(GetFileNameWithoutExt(".profile"), "");
    EXPECT_EQ(GetFileNameWithoutExt("README"), "README");
    for (const char* type : {"dropbox", "onedrive"}) EXPECT_TRUE(IsNFCRequiredCloud(type));
    for (const char* type : {"lumora", "googledrive", "baidu", "yandex"}) {
        EXPECT_FALSE(IsNFCRequiredCloud(type)) << type;
    }
    for (const char* type : {"dropbox", "onedrive", "lumora"})
        EXPECT_TRUE(IsCaseInsensitiveCloud(type));
    for (const char* type : {"googledrive", "baidu", "yandex"})
        EXPECT_FALSE(IsCaseInsensitiveCloud(type));
}

TEST(Names, NormalisationAndFolding) {
    LogCapture log;
    struct Case {
        std::string in;
        std::string nfc;
        std::string folded;
    };
    const Case cases[] = {
        {"", "", ""},
        {"ABC", "ABC", "abc"},
        {"e\xCC\x81", "\xC3\xA9", "e\xCC\x81"},
        {"\xC3\x80"
         "B",
         "\xC3\x80"
         "B",
         "\xC3\xA0"
         "b"},
        {"Stra\xC3\x9F"
         "e",
         "Stra\xC3\x9F"
         "e",
         "strasse"},
        {"\xFF", "\xFF", "\xFF"},
        {"A\xFF", "A\xFF", "a\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Normalize_To_NFC(c.in), c.nfc) << c.in;
        EXPECT_EQ(Casefold_UTF8(c.in), c.folded) << c.in;
    }
    std::string text = log.Text();
    EXPECT_NE(text.find("Warning: Invalid UTF-8 sequence, fallback to raw: \xFF\n"),
              std::string::npos);
    EXPECT_NE(text.find("Warning: Invalid UTF-8 sequence in Casefold_UTF8, fallback to ASCII "
                        "lower: A\xFF\n"),
              std::string::npos);
}

TEST(TimeText, RoundTripsAndIgnoresFractions) {
    for (long long t : {0LL, 1LL, 951782400LL, 1700000000LL, 4102444799LL}) {
        EXPECT_EQ(StringtoTime(TimeToString(t)), t) << t;
    }
    EXPECT_EQ(TimeToString(0), "1970-01-01T00:00:00Z");
    long whole = StringtoTime("2021-03-04T05:06:07Z");
    EXPECT_EQ(StringtoTime("2021-03-04T05:06:07.890Z"), whole);
    EXPECT_EQ(StringtoTime("2021-03-04T05:06:07+00:00"), whole);
}
