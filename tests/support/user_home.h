#pragma once
// A device user with a temporary home folder: "nobody" (the home chowned to it) when the
// tests run as root, so that folders are made by the real programs as another user;
// otherwise the user running the tests.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

class UserHome : public testing::Test {
  protected:
    static constexpr const char* kGhost = "tarnwell-ghost";

    void SetUp() override {
        struct passwd* record = geteuid() == 0 ? getpwnam("nobody") : getpwuid(geteuid());
        if (!record) GTEST_SKIP() << "no test user";
        strUser = record->pw_name;
        uid = record->pw_uid;
        gid = record->pw_gid;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        strHome = dir / "home";
        ASSERT_EQ(mkdir(strHome.c_str(), 0755), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(strHome.c_str(), uid, gid), 0);
        }
        // The ghost user has a home folder but no entry in the user database.
        app.WritePlatformJson(R"({"home": {"users": {")" + strUser + R"(": ")" + strHome +
                              R"(", ")" + kGhost + R"(": ")" + strHome + R"("}}})");
    }

    bool AsRoot() const { return geteuid() == 0; }
    std::string ConnectionsDir() const { return strHome + "/.tarnwell/connections"; }
    // Makes a folder as the test user would own it.
    void MakeOwnedDir(const std::string& path) const {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        if (AsRoot()) {
            ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
        }
    }

    TempDir dir;
    TestAppDir app;
    std::string strUser;
    std::string strHome;
    uid_t uid = 0;
    gid_t gid = 0;
};
