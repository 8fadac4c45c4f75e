#include "platform/file_cache.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace {

struct Counted {
    std::string strText;
    int iLoad = 0;
};

class FileCacheTest : public testing::Test {
  protected:
    // The file's text as the cache holds it, and how many loads there have been.
    Counted Read(const std::string& path) {
        return cache.With(
            path,
            [&](const FileIdentity& identity) {
                ++iLoads;
                if (bFailLoads) throw std::runtime_error("broken");
                return Counted{identity.bExists ? ReadTextFile(path) : "", iLoads};
            },
            [](const Counted& value) { return value; });
    }

    TempDir dir;
    FileCache<Counted> cache;
    int iLoads = 0;
    bool bFailLoads = false;
};

TEST_F(FileCacheTest, ReadsAgainOnlyWhenTheFileChanges) {
    const std::string path = dir / "settings.json";
    EXPECT_EQ(Read(path).strText, "");  // missing: loaded once, then cached as missing
    EXPECT_EQ(Read(path).iLoad, 1);

    WriteTextFile(path, "one");
    EXPECT_EQ(Read(path).strText, "one");
    EXPECT_EQ(Read(path).iLoad, 2);

    // Same size and, on a coarse clock, the same time: the new inode still shows.
    WriteTextFile(dir / "next", "two");
    ASSERT_EQ(rename((dir / "next").c_str(), path.c_str()), 0);
    EXPECT_EQ(Read(path).strText, "two");

    // Another path is another file.
    WriteTextFile(dir / "other.json", "other");
    EXPECT_EQ(Read(dir / "other.json").strText, "other");
    EXPECT_EQ(Read(path).strText, "two");
    EXPECT_EQ(iLoads, 5);
}

TEST_F(FileCacheTest, AFailedLoadKeepsWhatWasCached) {
    const std::string path = dir / "settings.json";
    WriteTextFile(path, "good");
    EXPECT_EQ(Read(path).strText, "good");
    WriteTextFile(dir / "next", "broken!");
    ASSERT_EQ(rename((dir / "next").c_str(), path.c_str()), 0);
    bFailLoads = true;
    EXPECT_THROW(Read(path), std::runtime_error);
    EXPECT_THROW(Read(path), std::runtime_error);  // tried again, not taken as read
    bFailLoads = false;
    EXPECT_EQ(Read(path).strText, "broken!");
}

}  // namespace
