/*
 * Pins the path helpers in two layers. The plain tests cover joining, splitting and resolving
 * ordinary paths. The VirtualPaths fixture then writes a platform.json that maps one share and one
 * user's home to temporary folders, and the virtual path and home lookups are expected to follow
 * that file. Failures are expected as std::system_error, with details left in the captured log.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_capture.h"
#include "temp_dir.h"

TEST(Paths, PathJoinTable) {
    struct Case {
        const char* a;
        const char* b;
        const char* joined;
    };
    // At most one slash goes from each side of the seam and one from the end: "a//" with "/b"
    // keeps "a//b", and "a" with "b//" gives "a/b/".
    const Case cases[] = {
        {"a", "b", "a/b"},     {"a/", "b", "a/b"}, {"a", "/b", "a/b"},   {"a/", "/b", "a/b"},
        {"a//", "/b", "a//b"}, {"", "b/", "b"},    {"a", "b//", "a/b/"}, {"/", "", "/"},
        {"", "", ""},          {"a", "/", "a"},    {"/", "/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(Path_Join(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

TEST(Paths, BasenameAndDirname) {
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    };
    const Case cases[] = {
        {"/a/b/", "b", "/a"}, {"/", "/", "/"},  {"name", "name", "."},
        {"", ".", "."},       {"/a", "a", "/"}, {"a/b/c", "c", "a/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Basename(c.path), c.base) << c.path;
        EXPECT_EQ(Dirname(c.path), c.dir) << c.path;
    }
    // Longer than the system's path limit: cut to 4095 bytes before splitting.
    std::string longPath = "/" + std::string(5000, 'x');
    // The 5001-byte path is cut to 4095 bytes, and the leading slash is not part of the name,
    // which leaves 4094.
    EXPECT_EQ(Basename(longPath).size(), 4094u);
}

TEST(Paths, RealpathAndCurrentUser) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    // Both sides are resolved, so the comparison still holds if the temporary folder itself lies
    // behind a link.
    EXPECT_EQ(Realpath(dir / "link/"), Realpath(dir / "real"));
    LogCapture log;
    try {
        Realpath(dir / "missing");
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_FALSE(Get_Current_User().empty());
}

class VirtualPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((share / "Public").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((share / "alice").c_str(), 0755), 0);
        app.WritePlatformJson(R"({"home": {"users": {"alice": ")" + (share / "alice") +
                              R"("}}, "shares": [{"name": "Public", "path": ")" +
                              (share / "Public") + R"("}]})");
    }
    TempDir share;
    TestAppDir app;
};

TEST_F(VirtualPaths, ResolveSharesAndHomes) {
    // Only the share folder exists here, not x or y, so the rest of a virtual path need not be on
    // disk.
    EXPECT_EQ(GetPathFromVirtualPath("/Public/x/y", "alice"), share / "Public/x/y");
    EXPECT_EQ(GetPathFromVirtualPath("/Public", "alice"), share / "Public");
    EXPECT_EQ(GetPathFromVirtualPath("/Home/docs", "alice"), share / "alice/docs");
    EXPECT_EQ(Get_Home_Path("alice"), Realpath(share / "alice"));
    // A user missing from the table has the passwd home folder.
    EXPECT_EQ(Get_Home_Path("root"), Realpath("/root"));

    LogCapture log;
    struct Case {
        const char* path;
        int code;
    };
    const Case refused[] = {{"/Nope/x", ENOENT},
                            {"/Public/../etc", EINVAL},
                            {"/Home/../x", EINVAL},
                            {"relative", EINVAL}};
    for (const auto& c : refused) {
        try {
            GetPathFromVirtualPath(c.path, "alice");
            // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would leave the
            // test.
            ADD_FAILURE() << c.path;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.code) << c.path;
            // rfind from position 0 is a prefix test; what() also carries the system's error text
            // after it.
            EXPECT_EQ(std::string(error.what()).rfind("Get_Abs_Path_From_Virtual_Path fail.", 0),
                      0u);
        }
    }
    try {
        Get_Home_Path("no-such-user-here");
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("no-such-user-here Get user home path fail.", 0),
                  0u);
    }
    EXPECT_NE(log.Text().find("user 'no-such-user-here'\n"), std::string::npos);
}

TEST_F(VirtualPaths, MissingOrBrokenSettingsNameTheFile) {
    LogCapture log;
    app.WritePlatformJson("{broken");
    EXPECT_THROW(GetPathFromVirtualPath("/Public/x", "alice"), std::system_error);
    EXPECT_NE(log.Text().find(app.EtcPath() + "/platform.json"), std::string::npos);

    unlink((app.EtcPath() + "/platform.json").c_str());
    EXPECT_THROW(Get_Home_Path("alice"), std::system_error);
    // One capture spans both cases, so the path alone could match the entry from the broken file;
    // the added error text ties this to the missing one.
    EXPECT_NE(log.Text().find(app.EtcPath() + "/platform.json: No such file or directory"),
              std::string::npos);
}
