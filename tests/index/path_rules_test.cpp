// Keys of paths under each service's rules.

#include <gtest/gtest.h>

#include "base/names.h"
#include "index_fixture.h"

// Puts three spellings of one path through Make_Path_Key under each service's rules and checks
// which of them end up with the same key.
TEST(PathRulesTest, KeysFollowEachServicesRules) {
    const std::string decomposedUpper = "/Cafe\xcc\x81/A";  // "E" + combining acute
    const std::string composedLower = "/caf\xc3\xa9/a";
    const std::string composedUpper = "/Caf\xc3\xa9/A";
    struct Case {
        const char* service;
        bool bSameKey;       // decomposed capitals vs composed small letters
        bool bCapitalsFold;  // composed capitals vs composed small letters
    } cases[] = {
        {"onedrive", true, true},      {"dropbox", true, true}, {"lumora", false, true},
        {"googledrive", false, false}, {"baidu", false, false}, {"yandex", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        PathRules rules(IsNFCRequiredCloud(c.service), IsCaseInsensitiveCloud(c.service));
        // These two differ in both normalization and case, so they meet only when both rules
        // apply; folding case alone, as for lumora, is not enough.
        EXPECT_EQ(Make_Path_Key(decomposedUpper) == Make_Path_Key(composedLower), c.bSameKey);
        EXPECT_EQ(Make_Path_Key(composedUpper) == Make_Path_Key(composedLower), c.bCapitalsFold);
        // With neither rule on, paths must come back byte for byte.
        if (!g_bNeedPathNFC && !g_bCaseInsensitive) {
            EXPECT_EQ(Make_Path_Key(decomposedUpper), decomposedUpper);
            EXPECT_EQ(Normalize_Path(decomposedUpper), decomposedUpper);
        }
    }
}
