#include "cgi/acts.h"

#include <cstdio>
#include <cstring>

#include "cgi/log_commands.h"
#include "cgi/replies.h"
#include "cgi/signin_commands.h"

namespace {

// Commands whose work needs the connection control library or the daemon, which this build
// does not have yet: they answer as an act that names no command.
void Cgi_Not_Yet_Served() {
    fputs(kReplyUnknownAct, stdout);
}

constexpr CgiAct kActs[] = {
    {"list_log", Cgi_List_Log, false},
    {"clean_log", Cgi_Clean_Log, false},

    // Not served yet; each row takes its handler (and "login" bBeforeChecks) as it lands.
    {"login", Cgi_Not_Yet_Served, false},
    {"get_connection_setting", Cgi_Not_Yet_Served, false},
    {"get_login_info", Cgi_Get_Login_Info, false},
    {"reset_authorize", Cgi_Reset_Authorize, false},
    {"set_connection_setting", Cgi_Not_Yet_Served, false},
    {"add_new_connection", Cgi_Not_Yet_Served, false},
    {"import", Cgi_Not_Yet_Served, false},
    {"cancel_new_connection", Cgi_Not_Yet_Served, false},
    {"remove_connection", Cgi_Not_Yet_Served, false},
    {"start_connection", Cgi_Not_Yet_Served, false},
    {"stop_connection", Cgi_Not_Yet_Served, false},
    {"get_task_setting", Cgi_Not_Yet_Served, false},
    {"set_task_setting", Cgi_Not_Yet_Served, false},
    {"remove_task", Cgi_Not_Yet_Served, false},
    {"list_connection_status", Cgi_Not_Yet_Served, false},
    {"list_task_status", Cgi_Not_Yet_Served, false},
    {"list_folder", Cgi_Not_Yet_Served, false},
    {"make_dir", Cgi_Not_Yet_Served, false},
    {"lumora_login", Cgi_Not_Yet_Served, false},
    {"lumora_connection_info", Cgi_Not_Yet_Served, false},
    {"lumora_reset_connection_info", Cgi_Not_Yet_Served, false},
};

}  // namespace

const CgiAct* Find_Act(const char* name) {
    if (!name) return nullptr;
    for (const CgiAct& act : kActs) {
        if (strcmp(act.pName, name) == 0) return &act;
    }
    return nullptr;
}
