/*
 * Answers two status queries for the signed-in user by turning the records of the control
 * functions into a JSON array. Each handler prints once, at its end, so an exception while
 * gathering leaves no partial reply from here.
 */
#include "cgi/status_commands.h"

#include "base/json.h"
#include "cgi/params.h"
#include "cgi/replies.h"
#include "control/connection_list.h"
#include "control/daemon_client.h"
#include "platform/cgi.h"

void Cgi_List_Connection_Status() {
    const std::string user = Trevik_Cgi_Get_User();
    Json reply;
    reply.AddObject("success", Json(true));
    Json list(Json::Array);
    for (const ConnectionStatus& status : ListUserConnectionStatus(user)) {
        list.ArrayAdd(status.GetJson());
    }
    reply.AddObject("list", list);
    // Optional: anything but a connection id leaves the transfers out, without an error.
    int trans_id = 0;
    // With list_trans_status=7 the reply gains a trans_status key for connection 7; with 0 the key
    // is absent, not empty.
    if (Trevik_Cgi_Get_Integer_Param("list_trans_status", &trans_id) == 0 && trans_id >= 1) {
        reply.AddObject("trans_status", ListTransStatus(user, trans_id));
    }
    Print_Reply(reply);
}

void Cgi_List_Task_Status() {
    const std::string user = Trevik_Cgi_Get_User();
    const int connection_id = Required_Integer_Param("connection_id");
    Json list(Json::Array);
    for (const TaskStatus& status : ListTaskStatus(user, connection_id)) {
        list.ArrayAdd(status.GetJson());
    }
    Json reply;
    reply.AddObject("success", Json(true));
    reply.AddObject("list", list);
    Print_Reply(reply);
}
