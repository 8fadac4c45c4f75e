#include "config/sync_status.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace {

TEST(SyncStatusNames, EveryValueHasItsNameAndErrorKind) {
    struct Row {
        int iValue;
        const char* name;
        bool bError;
    };
    const Row rows[] = {
        {0, "remote_no_space", true},
        {1, "local_no_space", true},
        {2, "lost_local_folder", true},
        {3, "lost_remote_folder", true},
        {4, "too_many_failed", true},
        {5, "done", false},
        {6, "pause", false},
        {7, "syncing", false},
        {8, "scheduled", false},
        {9, "auth_failed", true},
        {10, "lumora_volume_failed", true},
        {11, "disconnected", true},
        {12, "dropbox_invalid_root", true},
    };
    EXPECT_EQ(SyncStatus::mapNames.size(), 13u);
    EXPECT_EQ(SyncStatus::mapStatus.size(), 13u);
    for (const Row& row : rows) {
        auto status = static_cast<SyncStatus::Status>(row.iValue);
        EXPECT_EQ(SyncStatus::mapNames.at(status), row.name);
        EXPECT_EQ(SyncStatus::StatusOf(row.name), status);
        EXPECT_EQ(SyncStatus::IsErrorStatus(status), row.bError) << row.name;
    }
    for (const char* unknown : {"Syncing", "", "paused", "7"}) {
        EXPECT_EQ(SyncStatus::StatusOf(unknown), SyncStatus::REMOTE_NO_SPACE) << unknown;
    }
    EXPECT_EQ(SyncStatus::NameOf(static_cast<SyncStatus::Status>(13)), "");
    EXPECT_FALSE(SyncStatus::IsErrorStatus(static_cast<SyncStatus::Status>(13)));
    EXPECT_EQ(SyncStatus::mapNames.size(), 13u);  // look-ups add no rows
}

TEST(ConnectionStatusJson, DefaultRecord) {
    EXPECT_EQ(ConnectionStatus().GetJson().ToJsonString(false),
              R"({ "connection_id": 0, "connection_name": "", "service_type": "", )"
              R"("running": false, "has_task_error": false, "status": "pause", )"
              R"("unsync_files": 0, "user_name": "", "quota": 0, "normal": 0, "available": 0, )"
              R"("failed_list": [ ], "schedule_status": { "last_status": "pause", )"
              R"("next_time": 0 } })");
}

TEST(ConnectionStatusJson, RoundTripsAndReadsNamesStrictly) {
    ConnectionStatus status;
    status.iConnectionID = 3;
    status.strConnectionName = "Work";
    status.strServiceType = "onedrive";
    status.bDaemonRunning = true;
    status.bHasTaskError = true;
    status.eStatus = SyncStatus::SCHEDULED;
    status.eLastStatus = SyncStatus::DISCONNECTED;
    status.vecFailedList = {FailedFileInfo("/a", "upload", 1, "x"),
                            FailedFileInfo("/b", "download", 2, "y")};
    status.userInfo.strUserName = "alice@example.com";
    status.userInfo.i64Total = 5000000000000L;
    status.userInfo.i64Used = 40;
    status.userInfo.i64Free = 60;
    status.i64NextTime = 1700006400;
    status.iUnsyncFiles = 12;

    Json written = status.GetJson();
    ConnectionStatus read(written);
    EXPECT_EQ(read.GetJson().ToJsonString(false), written.ToJsonString(false));
    EXPECT_EQ(read.eStatus, SyncStatus::SCHEDULED);
    EXPECT_EQ(read.eLastStatus, SyncStatus::DISCONNECTED);
    EXPECT_EQ(read.userInfo.i64Total, 5000000000000L);

    // Failed files already held stay in front of those read.
    ConnectionStatus holder;
    holder.vecFailedList = {FailedFileInfo("/held", "upload", 1, "")};
    holder.FromJson(written);
    ASSERT_EQ(holder.vecFailedList.size(), 3u);
    EXPECT_EQ(holder.vecFailedList[0].strPath, "/held");
    EXPECT_EQ(holder.vecFailedList[2].strPath, "/b");

    Json capital = Json::ParseString(written.ToJsonString(false));
    capital.AddObject("status", Json("Syncing"));
    EXPECT_EQ(ConnectionStatus(capital).eStatus, SyncStatus::REMOTE_NO_SPACE);
    capital.AddObject("status", Json("syncing"));
    EXPECT_EQ(ConnectionStatus(capital).eStatus, SyncStatus::SYNCING);
}

TEST(ConnectionStatusJson, MissingKeysAreNamed) {
    for (const char* key : {"user_name", "connection_id", "schedule_status", "failed_list"}) {
        Json value = ConnectionStatus().GetJson();
        json_object* node = value.GetJsonC();
        json_object_object_del(node, key);
        json_object_put(node);
        try {
            ConnectionStatus read(value);
            ADD_FAILURE() << "read without " << key;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), 59);
            EXPECT_NE(std::string(e.what()).find(std::string("Key not exist '") + key + "'"),
                      std::string::npos);
        }
    }
    Json notArray = ConnectionStatus().GetJson();
    notArray.AddObject("failed_list", Json("none"));
    EXPECT_THROW(ConnectionStatus{notArray}, std::runtime_error);
}

TEST(TaskStatusJson, TaskIdComesFromTheSettings) {
    TaskConf conf;
    conf.iTaskID = 2;
    TaskStatus fresh(conf);
    EXPECT_EQ(fresh.eStatus, SyncStatus::PAUSE);
    EXPECT_TRUE(fresh.vecFailedList.empty());

    Json value = fresh.GetJson();
    EXPECT_EQ(value.ToJsonString(false).rfind(R"({ "status": "pause", "failed_list": [ ], )"
                                              R"("task_id": 2, "task_setting": { "task_id": 2, )",
                                              0),
              0u);
    value.AddObject("task_id", Json(9));
    TaskStatus read(value);
    EXPECT_EQ(read.taskSetting.iTaskID, 2);
    Json back = read.GetJson();
    EXPECT_EQ(back["task_id"].ToInt(), 2);
    EXPECT_EQ(back["task_setting"]["task_id"].ToInt(), 2);
    EXPECT_EQ(back.ToJsonString(false), fresh.GetJson().ToJsonString(false));

    TaskStatus failing(conf);
    failing.eStatus = SyncStatus::TOO_MANY_FAILED;
    failing.vecFailedList = {FailedFileInfo("/f", "download", 9, "bad")};
    TaskStatus again(failing.GetJson());
    EXPECT_EQ(again.eStatus, SyncStatus::TOO_MANY_FAILED);
    ASSERT_EQ(again.vecFailedList.size(), 1u);
    EXPECT_EQ(again.vecFailedList[0].strErrorMsg, "bad");

    TaskStatus neither;
    neither.taskSetting.bDownload = false;
    neither.taskSetting.bUpload = false;
    try {
        neither.GetJson();
        ADD_FAILURE() << "wrote settings without a direction";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 22);
    }
    Json noSetting = fresh.GetJson();
    json_object* node = noSetting.GetJsonC();
    json_object_object_del(node, "task_setting");
    json_object_put(node);
    EXPECT_THROW(TaskStatus{noSetting}, std::system_error);
}

}  // namespace
