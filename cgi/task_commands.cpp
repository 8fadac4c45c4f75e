#include "cgi/task_commands.h"

#include <cerrno>
#include <system_error>

#include "base/json.h"
#include "base/throw.h"
#include "cgi/checks.h"
#include "cgi/params.h"
#include "cgi/replies.h"
#include "config/connection_conf.h"
#include "config/task_conf.h"
#include "control/daemon_client.h"
#include "platform/cgi.h"

namespace {

void Print_Task(const TaskConf& task) {
    Json reply;
    reply.AddObject("success", Json(true));
    reply.AddObject("task_setting", task.GetJson());
    Print_Reply(reply);
}

// The stored settings of a task of a connection that exists: a task the connection does not
// hold is a wrong parameter, not a missing sign-in.
TaskConf HeldTask(const std::string& user, int connection_id, int task_id) {
    try {
        return TaskConf::GetUserConnectionTask(user, connection_id, task_id);
    } catch (const std::system_error& error) {
        if (error.code() != std::error_code(ENOENT, std::system_category())) throw;
        THROW_SYSTEM_ERROR_MSG(EINVAL, "task_id");
    }
}

}  // namespace

void Cgi_Set_Task_Setting() {
    const std::string user = Trevik_Cgi_Get_User();
    const int connection_id = Required_Integer_Param("connection_id");
    const std::string text = Required_Param("task_setting");
    // Every check comes before anything is stored; a missing connection is reported before
    // text that is not JSON.
    ConnectionConf::GetUserConnection(user, connection_id);
    TaskConf task(Json::ParseString(text));
    Check_Task_Root_Path(task);
    if (task.iTaskID != 0) HeldTask(user, connection_id, task.iTaskID);
    SetTaskSetting(user, connection_id, task);
    Print_Task(task);
}

void Cgi_Get_Task_Setting() {
    const std::string user = Trevik_Cgi_Get_User();
    const int connection_id = Required_Integer_Param("connection_id");
    const int task_id = Required_Integer_Param("task_id");
    // A connection that is gone reads as one whose files are gone.
    ConnectionConf::GetUserConnection(user, connection_id);
    Print_Task(HeldTask(user, connection_id, task_id));
}

void Cgi_Remove_Task() {
    const std::string user = Trevik_Cgi_Get_User();
    const int connection_id = Required_Integer_Param("connection_id");
    const int task_id = Required_Integer_Param("task_id");
    RemoveTask(user, connection_id, task_id);
    Json reply;
    reply.AddObject("success", Json(true));
    Print_Reply(reply);
}
