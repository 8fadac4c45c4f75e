#include "cgi/connection_commands.h"

#include <unistd.h>

#include <exception>
#include <memory>

#include "base/as_user.h"
#include "base/json.h"
#include "base/log.h"
#include "cgi/checks.h"
#include "cgi/params.h"
#include "cgi/replies.h"
#include "config/connection_conf.h"
#include "config/task_conf.h"
#include "control/connection_list.h"
#include "control/daemon_client.h"
#include "control/daemon_control.h"
#include "control/oauth_factory.h"
#include "control/start_list.h"
#include "net/oauth.h"
#include "platform/cgi.h"

namespace {

constexpr int kStopTimeoutMs = 20000;

void Print_Success() {
    Json reply;
    reply.AddObject("success", Json(true));
    Print_Reply(reply);
}

}  // namespace

void Print_New_Connection(const ConnectionConf& connection, const TaskConf& task) {
    Json reply;
    reply.AddObject("success", Json(true));
    reply.AddObject("connection_setting", connection.GetJson());
    reply.AddObject("task_setting", task.GetJson());
    Print_Reply(reply);
}

void Cgi_Get_Cconnection_Setting() {
    const std::string user = Trevik_Cgi_Get_User();
    const int connection_id = Required_Integer_Param("connection_id");
    const ConnectionConf conf = ConnectionConf::GetUserConnection(user, connection_id);
    Json reply;
    reply.AddObject("success", Json(true));
    reply.AddObject("connection_setting", conf.GetJson());
    Print_Reply(reply);
}

void Cgi_Set_Connection_Setting() {
    const std::string user = Trevik_Cgi_Get_User();
    ConnectionConf conf(Json::ParseString(Required_Param("connection_setting")));
    const Json parsed = conf.GetJson();
    SetConnectionSetting(user, conf);
    Json reply;
    reply.AddObject("success", Json(true));
    reply.AddObject("connection_setting", parsed);
    Print_Reply(reply);
}

void Cgi_Add_New_Connection() {
    const std::string user = Trevik_Cgi_Get_User();
    const std::string connectionText = Required_Param("connection_setting");
    const std::string taskText = Required_Param("task_setting");
    ConnectionConf connection(Json::ParseString(connectionText));
    TaskConf task(Json::ParseString(taskText));
    Check_Task_Root_Path(task);
    AddConnection(connection, user);
    task.iTaskID = 0;
    SetTaskSetting(user, connection.iConnectionID, task);
    AddUserToStartList(user);
    StartConnectionDaemon(user, connection.iConnectionID);
    Print_New_Connection(connection, task);
}

void Cgi_Cancel_New_Connection() {
    const std::string user = Trevik_Cgi_Get_User();
    const std::string path = OAuth::Get_New_OAuth_Path(user);
    // Fails the command when there is no pending sign-in.
    {
        AsUser asUser(user);
        OAuth::Get_Service_Type(path);
    }
    try {
        // A token the service cannot withdraw now must not keep the sign-in pending.
        if (std::unique_ptr<OAuth> upOauth = GetOauthFromConnectionID(user, 0)) {
            upOauth->Revoke_Token();
        }
    } catch (const std::exception& e) {
        LogPrintf("Revoke of the pending sign-in failed: %s\n", e.what());
    }
    AsUser asUser(user);
    unlink(path.c_str());
    Print_Success();
}

void Cgi_Remove_Connection() {
    const std::string user = Trevik_Cgi_Get_User();
    RemoveConnection(user, Required_Integer_Param("connection_id"));
    Print_Success();
}

void Cgi_Start_Connection() {
    const std::string user = Trevik_Cgi_Get_User();
    const int connection_id = Required_Integer_Param("connection_id");
    StartConnectionDaemon(user, connection_id);
    AddUserToStartList(user);
    Print_Success();
}

void Cgi_Stop_Connection() {
    const std::string user = Trevik_Cgi_Get_User();
    StopConnectionDaemon(user, Required_Integer_Param("connection_id"), kStopTimeoutMs);
    Print_Success();
}
