#include "config/glob_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// A home folder may be named with glob characters: it must match only itself, never a
// sibling that its name would match as a pattern.
TEST(GlobPaths, TheFolderIsTakenAsWrittenAndMatchesAreSorted) {
    TempDir dir;
    const std::string odd = dir / "a*[b]?";
    const std::string sibling = dir / "axbQ";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(sibling.c_str(), 0755), 0);
    for (const char* name : {"2.conf", "10.conf", "1.conf", "1.failed_list"}) {
        WriteTextFile(odd + "/" + name, "{}");
        WriteTextFile(sibling + "/" + name, "{}");
    }
    EXPECT_EQ(GlobPaths(odd, "*.conf"),
              (std::vector<std::string>{odd + "/1.conf", odd + "/10.conf", odd + "/2.conf"}));
    EXPECT_EQ(GlobPaths(odd + "/", "1.*"),
              (std::vector<std::string>{odd + "/1.conf", odd + "/1.failed_list"}));
    EXPECT_EQ(GlobPaths(dir.Path(), "*/2.conf"),
              (std::vector<std::string>{odd + "/2.conf", sibling + "/2.conf"}));
    EXPECT_TRUE(GlobPaths(dir / "missing", "*.conf").empty());
}

}  // namespace
