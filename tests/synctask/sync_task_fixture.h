/*
 * Prepares the files and process-wide settings that a sync task works from, then hands out one
 * task that is built on first use. SetUp puts the hash type, platform JSON, connection settings,
 * remote target and event log in place before a task exists, so a test can still edit conf up to
 * its first Task() call. TearDown stops and destroys the task before it clears that shared state.
 */
#pragma once
// A sync task of connection 1 between a temporary local root ("/Home/sync" of the daemon's
// user) and a folder of an in-memory remote side, with an event log.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "daemon/state.h"
#include "engine/sync_task.h"
#include "remote_side.h"
#include "support/temp_dir.h"

class SyncTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(strUser.empty());
        PublishHashType("SHA1");
        ASSERT_EQ(mkdir(strHome.c_str(), 0755), 0);
        app.WritePlatformJson(R"({"home": {"users": {")" + strUser + R"(": ")" + strHome +
                              R"("}}})");
        connConf = ConnectionConf();
        connConf.iConnectionID = 1;
        strTaskDir = TaskConf::GetTaskDir(strUser, 1);
        std::filesystem::create_directories(strTaskDir);
        ASSERT_EQ(mkdir(strLocalRoot.c_str(), 0755), 0);
        strRemoteRoot = memory.AddFolder("sync", memory.RootID());
        conf.iTaskID = 7;
        conf.strLocalRoot = "/Home/sync";
        conf.strRemoteRoot = strRemoteRoot;
        RemoteSide::pTarget = &memory;
        RemoteSide::pLastBuilt = nullptr;
        RemoteSide::iBuilt = 0;
        upLogDB = std::make_unique<SqliteLog>(dir / "log.sqlite");
    }

    void TearDown() override {
        if (upTask) upTask->Stop();
        upTask.reset();
        RemoteSide::pTarget = nullptr;
        upLogDB.reset();
        connConf = ConnectionConf();
    }

    // Later calls return the same object, so a test that changes conf resets upTask to have a new
    // one built.
    SyncTask& Task() {
        if (!upTask) upTask = std::make_unique<SyncTask>(strUser, conf);
        return *upTask;
    }

    // The 7 is conf.iTaskID from SetUp; the two must change together.
    std::string IndexPath() const { return strTaskDir + "/7.sqlite"; }
    std::string TempBase() const {
        return strLocalRoot + "/.@tarnwell_temp_" + std::to_string(getpid());
    }

    // Order matters: strHome is built from dir, and strLocalRoot from strHome.
    TempDir dir;
    TestAppDir app;
    std::string strHome = dir / "home";
    std::string strLocalRoot = strHome + "/sync";
    std::string strTaskDir;
    std::string strRemoteRoot;
    MemoryFileSystem memory;
    TaskConf conf;
    std::unique_ptr<SyncTask> upTask;
};
