// Selective-sync conditions: their exact texts, and the rows they select from a real index.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "index_fixture.h"

namespace {

using PathMap = std::map<std::string, bool>;
using Keys = std::set<std::string>;

// Pins the SQL conditions that BuildPathFilter and BuildNameFilter produce, first as exact text
// and then by the rows they select. The fixture fills an index with these keys, Select runs a
// condition over them, and the result is compared with kRows less the keys that should be gone.
// The set holds near misses such as /a_b beside /axb and /x/y beside /x/yz, so a wildcard left
// unescaped or a prefix without its slash shows up as a wrong row.
const Keys kRows = {
    "/",          "/a",         "/a/b",          "/a/b/c",     "/a/b/c/d", "/a/b/y",
    "/a/x",       "/x",         "/x/y",          "/x/y/z",     "/x/yz",    "/a_b",
    "/a_b/f",     "/a_b/g",     "/axb",          "/axb/f",     "/50%",     "/50x",
    "/it's",      "/it's/f",    "/tmp_file1",    "/tmpxfile1", "/d",       "/d/tmp_file.txt",
    "/Thumbs.db", "/THUMBS.DB", "/thumbs.dbx",   "/a*b",       "/axxb",    "/?",
    "/q",         "/.@tmp_1",   "/.@tmp_1/part", "/e/.@x",     "/.x",
};

// Takes the set by value, so kRows itself stays whole. Erasing a key that is not there does
// nothing.
Keys Without(Keys keys, const Keys& gone) {
    for (const std::string& key : gone) keys.erase(key);
    return keys;
}

class PathFilterTest : public IndexTest {
  protected:
    void SetUp() override {
        IndexTest::SetUp();
        for (const std::string& key : kRows) {
            // The new index already has its root row, and PATH_KEY is the primary key, so a second
            // "/" would be refused.
            if (key == "/") continue;
            upDB->BoundQuery("INSERT INTO file_table (PATH_KEY, PATH) VALUES (?, ?);", {key, key});
        }
    }

    // The conditions name PATH_KEY_SLASH, which is no column but the alias defined in this query;
    // SQLite accepts an alias in WHERE. The condition goes in through %s because its LIKE percent
    // signs would be read as conversions if it were part of the format.
    Keys Select(const std::string& condition) {
        Keys keys;
        for (auto& row : upDB->FormatQuery(
                 "SELECT PATH_KEY, PATH_KEY || '/' AS PATH_KEY_SLASH FROM file_table WHERE %s;",
                 condition.c_str())) {
            keys.insert(row["PATH_KEY"]);
        }
        return keys;
    }

    // Needs at least one non-empty pattern: otherwise the name filter is empty and "NOT ()" is a
    // syntax error.
    Keys SelectNames(const std::set<std::string>& patterns) {
        std::string names = FileDB::BuildNameFilter(patterns);
        return Select("(+PATH_KEY LIKE '/%') AND NOT (" + names + ") ");
    }
};

}  // namespace

// A term on PATH_KEY_SLASH covers an entry and all below it: '/x/y/%' matches /x/y, seen as /x/y/,
// and /x/y/z, but not /x/yz. A term on PATH_KEY covers only what lies below, so an excluded /a
// with /a/b/c included stays selected itself, and the equality with '/a/b' keeps the folder in
// between. The unary plus stops SQLite from using an index for that term.
TEST(PathFilterText, ExamplesGiveTheirConditions) {
    PathRules rules(false, false);
    // An excluded root has two forms. With something included below it, '/_%' needs a character
    // after the slash and so spares "/"; with nothing included, '/%' takes the root out too.
    struct Case {
        PathMap map;
        const char* condition;
    } cases[] = {
        {{}, "(+PATH_KEY LIKE '/%') "},
        {{{"/", true}}, "(+PATH_KEY LIKE '/%') "},
        {{{"/", true}, {"/x/y", false}},
         "(+PATH_KEY LIKE '/%') AND NOT ((PATH_KEY_SLASH LIKE '/x/y/%') )"},
        {{{"/", true}, {"/a", false}, {"/a/b/c", true}},
         "(+PATH_KEY LIKE '/%') AND NOT ((+PATH_KEY LIKE '/a/%') AND NOT (+PATH_KEY = '/a/b' OR "
         "(PATH_KEY_SLASH LIKE '/a/b/c/%') ))"},
        {{{"/", false}, {"/a/b", true}},
         "NOT ((+PATH_KEY LIKE '/_%') AND NOT (+PATH_KEY = '/a' OR (PATH_KEY_SLASH LIKE "
         "'/a/b/%') ))"},
        {{{"/", false}}, "NOT ((+PATH_KEY LIKE '/%') )"},
        // Entries that change no decision add nothing.
        {{{"/", true}, {"/a", true}, {"/a/b", true}}, "(+PATH_KEY LIKE '/%') "},
        {{{"/", true}, {"/it's", false}},
         "(+PATH_KEY LIKE '/%') AND NOT ((PATH_KEY_SLASH LIKE '/it''s/%') )"},
        // Keys holding LIKE wildcards are escaped, and only those terms name the escape.
        {{{"/", true}, {"/a_b", false}, {"/a_b/f", true}, {"/x", false}},
         "(+PATH_KEY LIKE '/%') AND NOT ((+PATH_KEY LIKE '/a\\_b/%' ESCAPE '\\') AND NOT "
         "((PATH_KEY_SLASH LIKE '/a\\_b/f/%' ESCAPE '\\') ))AND NOT ((PATH_KEY_SLASH LIKE "
         "'/x/%') )"},
        {{{"/", true}, {"/50%\\", false}},
         "(+PATH_KEY LIKE '/%') AND NOT ((PATH_KEY_SLASH LIKE '/50\\%\\\\/%' ESCAPE '\\') )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        EXPECT_EQ(FileDB::BuildPathFilter(c.map), c.condition);
    }
}

// A pattern is matched against whole path components: the slashes around it are part of the LIKE
// text. A star at the start or end becomes % and takes the place of the slash there, so
// "tmp_file*" gives '%/tmp\_file%%'. A lone "*" counts as a leading star and keeps its closing
// slash.
TEST(PathFilterText, NamePatternsGiveTheirConditions) {
    {
        PathRules rules(false, false);
        EXPECT_EQ(FileDB::BuildNameFilter({}), "");
        // An empty pattern adds no term, so a set holding nothing else gives an empty filter.
        EXPECT_EQ(FileDB::BuildNameFilter({""}), "");
        EXPECT_EQ(FileDB::BuildNameFilter({"tmp_file*"}),
                  "(lower(PATH_KEY_SLASH) LIKE '%/tmp\\_file%%' ESCAPE '\\') ");
        // The patterns sit in a std::set, so the terms come out sorted, not in the order written.
        EXPECT_EQ(FileDB::BuildNameFilter({"tmp_file*", "Thumbs.db"}),
                  "(lower(PATH_KEY_SLASH) LIKE '%/thumbs.db/%' ESCAPE '\\') OR "
                  "(lower(PATH_KEY_SLASH) LIKE '%/tmp\\_file%%' ESCAPE '\\') ");
        EXPECT_EQ(FileDB::BuildNameFilter({"*"}),
                  "(lower(PATH_KEY_SLASH) LIKE '%%/%' ESCAPE '\\') ");
        EXPECT_EQ(FileDB::BuildNameFilter({"*it's*"}),
                  "(lower(PATH_KEY_SLASH) LIKE '%%it''s%%' ESCAPE '\\') ");
    }
    PathRules rules(false, true);
    // Under caseless rules the keys are already folded, so lower() is left out of the condition,
    // while the pattern itself is still put in small letters.
    EXPECT_EQ(FileDB::BuildNameFilter({"*.TMP"}), "(PATH_KEY_SLASH LIKE '%%.tmp/%' ESCAPE '\\') ");
}

// Unescaped, '/a_b/%' would also take /axb/f and even /a/b, because the underscore matches any one
// character, a slash included.
TEST_F(PathFilterTest, PathConditionsSelectTheirScope) {
    struct Case {
        const char* name;
        PathMap map;
        Keys expected;
    } cases[] = {
        {"everything", {{"/", true}}, kRows},
        {"excluded folder", {{"/", true}, {"/x/y", false}}, Without(kRows, {"/x/y", "/x/y/z"})},
        {"included inside excluded",
         {{"/", true}, {"/a", false}, {"/a/b/c", true}},
         Without(kRows, {"/a/b/y", "/a/x"})},
        {"only a subtree",
         {{"/", false}, {"/a/b", true}},
         {"/", "/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/b/y"}},
        {"nothing", {{"/", false}}, {}},
        {"underscore is no wildcard",
         {{"/", true}, {"/a_b", false}},
         Without(kRows, {"/a_b", "/a_b/f", "/a_b/g"})},
        {"underscore below an excluded folder",
         {{"/", true}, {"/a_b", false}, {"/a_b/f", true}},
         Without(kRows, {"/a_b/g"})},
        {"percent is no wildcard", {{"/", true}, {"/50%", false}}, Without(kRows, {"/50%"})},
        {"quote", {{"/", true}, {"/it's", false}}, Without(kRows, {"/it's", "/it's/f"})},
        {"quote included", {{"/", false}, {"/it's", true}}, {"/", "/it's", "/it's/f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Select(FileDB::BuildPathFilter(c.map)), c.expected);
    }
}

// Matching ignores case even with case-sensitive keys, so "Thumbs.db" takes /THUMBS.DB, while the
// closing slash spares /thumbs.dbx. A match on a folder takes its contents along, as "b" does with
// /a/b/c. A star in the middle and a question mark stand for themselves: "a*b" leaves /axb alone.
TEST_F(PathFilterTest, NameConditionsSelectTheirScope) {
    struct Case {
        std::set<std::string> patterns;
        Keys excluded;
    } cases[] = {
        {{"Thumbs.db"}, {"/Thumbs.db", "/THUMBS.DB"}},
        {{"tmp_file*"}, {"/tmp_file1", "/d/tmp_file.txt"}},
        {{"*.txt"}, {"/d/tmp_file.txt"}},
        {{"*"}, kRows},
        {{"a*b"}, {"/a*b"}},
        {{"?"}, {"/?"}},
        {{"50%"}, {"/50%"}},
        {{".@*"}, {"/.@tmp_1", "/.@tmp_1/part", "/e/.@x"}},
        {{"it's"}, {"/it's", "/it's/f"}},
        {{"b", "g"}, {"/a/b", "/a/b/c", "/a/b/c/d", "/a/b/y", "/a_b/g"}},
    };
    for (const Case& c : cases) {
        // Reads the first pattern, so no case may have an empty set.
        SCOPED_TRACE(*c.patterns.begin());
        EXPECT_EQ(SelectNames(c.patterns), Without(kRows, c.excluded));
    }
}

TEST_F(PathFilterTest, OddMapsEndAndStayInTheirScope) {
    // A relative path is left out; the map then holds no root and its first entry leads.
    EXPECT_EQ(Select(FileDB::BuildPathFilter({{"a", false}, {"/a/b", true}})),
              Keys({"/a/b", "/a/b/c", "/a/b/c/d", "/a/b/y"}));
    // Both paths are relative, so no entry is left and nothing is filtered out.
    EXPECT_EQ(Select(FileDB::BuildPathFilter({{"", false}, {"x/y", true}})), kRows);
    // Without "/", an entry outside the first one's subtree is dropped, not nested under it.
    const std::string condition =
        FileDB::BuildPathFilter({{"/a", false}, {"/a/b/c", true}, {"/x/y", true}});
    EXPECT_EQ(condition,
              "NOT ((+PATH_KEY LIKE '/a/%') AND NOT (+PATH_KEY = '/a/b' OR (PATH_KEY_SLASH LIKE "
              "'/a/b/c/%') ))");
    // The leading entry is an exclusion, so rows outside /a stay selected, /x/y among them,
    // although its own entry was dropped.
    EXPECT_EQ(Select(condition), Without(kRows, {"/a/b/y", "/a/x"}));

    FileDB::PathFilterNode node("/a", false);
    // "/ab/c" begins with the text "/a" but does not lie below that folder; the test for a
    // descendant has to include the slash.
    node.Insert("/ab/c", true);
    node.Insert("/b", true);
    EXPECT_TRUE(node.vecChildren.empty());
}

TEST(PathFilterText, FoldedKeysNestUnderTheirFoldedAncestor) {
    PathRules rules(false, true);
    // Compared as written, /docs/old would not lie below /Docs and its inclusion would add
    // nothing. Folding has to come before nesting.
    EXPECT_EQ(FileDB::BuildPathFilter({{"/", true}, {"/Docs", false}, {"/docs/old", true}}),
              "(+PATH_KEY LIKE '/%') AND NOT ((+PATH_KEY LIKE '/docs/%') AND NOT ((PATH_KEY_SLASH "
              "LIKE '/docs/old/%') ))");
}
