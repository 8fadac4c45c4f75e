// Download targets created exclusively under unique names in a folder held by descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "net/exclusive_target.h"
#include "support/temp_dir.h"

TEST(ExclusiveTarget, NewPrivateFilesUnderUniqueNames) {
    TempDir dir;
    AutoFD folder(OpenTargetFolder(dir.Path()));
    AutoFD first;
    AutoFD second;
    const std::string a = CreateExclusiveTarget(folder.fd, "dl_", first);
    const std::string b = CreateExclusiveTarget(folder.fd, "dl_", second);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("dl_", 0), 0u);
    EXPECT_TRUE(IsExclusiveTargetName(a));
    ASSERT_GE(first.fd, 0);
    EXPECT_EQ(write(first.fd, "abc", 3), 3);
    struct stat st {};
    ASSERT_EQ(lstat((dir / a).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // As the files that are uploaded commonly are, narrowed by the umask.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    EXPECT_EQ(st.st_size, 3);
}

// The folder is the one the descriptor holds, wherever its name has gone since.
TEST(ExclusiveTarget, FollowsTheHeldFolderNotItsName) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    AutoFD folder(OpenTargetFolder(dir / "work"));
    ASSERT_EQ(rename((dir / "work").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    AutoFD fd;
    const std::string name = CreateExclusiveTarget(folder.fd, "dl_", fd);
    struct stat st {};
    EXPECT_EQ(lstat((dir / "moved" + "/" + name).c_str(), &st), 0);
    EXPECT_NE(lstat((dir / "work" + "/" + name).c_str(), &st), 0);
}

TEST(ExclusiveTarget, FolderThatIsALinkOrMissingIsRefused) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    for (const std::string& folder : {dir / "link", dir / "missing"}) {
        SCOPED_TRACE(folder);
        EXPECT_THROW(OpenTargetFolder(folder), std::system_error);
    }
    EXPECT_EQ(rmdir((dir / "real").c_str()), 0);
}

TEST(ExclusiveTarget, TheNameFormCleanersTakeForOurs) {
    struct Case {
        const char* name;
        bool bOurs;
    };
    const Case cases[] = {
        {"123_abc.0123456789abcdef", true}, {"x0123456789abcdef", true},
        {"0123456789abcdef", false},        {"photo.jpg", false},
        {"x0123456789ABCDEF", false},       {"x0123456789abcdeg", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsExclusiveTargetName(c.name), c.bOurs) << c.name;
}
