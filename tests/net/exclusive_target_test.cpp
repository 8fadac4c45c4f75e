// Download targets created exclusively under unique names.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "net/exclusive_target.h"
#include "support/temp_dir.h"

TEST(ExclusiveTarget, NewPrivateFilesUnderUniqueNames) {
    TempDir dir;
    AutoFD first;
    AutoFD second;
    const std::string a = CreateExclusiveTarget(dir.Path(), "dl_", first);
    const std::string b = CreateExclusiveTarget(dir.Path(), "dl_", second);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(dir.Path() + "/dl_", 0), 0u);
    ASSERT_GE(first.fd, 0);
    EXPECT_EQ(write(first.fd, "abc", 3), 3);
    struct stat st {};
    ASSERT_EQ(lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_size, 3);
}

TEST(ExclusiveTarget, FolderThatIsALinkOrMissingIsRefused) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    for (const std::string& folder : {dir / "link", dir / "missing"}) {
        SCOPED_TRACE(folder);
        AutoFD fd;
        EXPECT_THROW(CreateExclusiveTarget(folder, "dl_", fd), std::system_error);
        EXPECT_EQ(fd.fd, -1);
    }
    EXPECT_EQ(rmdir((dir / "real").c_str()), 0);
}
