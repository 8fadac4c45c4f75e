#include "cgi/acts.h"

#include <cstring>

#include "cgi/connection_commands.h"
#include "cgi/folder_commands.h"
#include "cgi/import_command.h"
#include "cgi/log_commands.h"
#include "cgi/lumora_commands.h"
#include "cgi/signin_commands.h"
#include "cgi/status_commands.h"
#include "cgi/task_commands.h"

namespace {

constexpr CgiAct kActs[] = {
    {"list_log", Cgi_List_Log, false},
    {"clean_log", Cgi_Clean_Log, false},
    {"get_connection_setting", Cgi_Get_Cconnection_Setting, false},
    {"set_connection_setting", Cgi_Set_Connection_Setting, false},
    {"add_new_connection", Cgi_Add_New_Connection, false},
    {"cancel_new_connection", Cgi_Cancel_New_Connection, false},
    {"remove_connection", Cgi_Remove_Connection, false},
    {"start_connection", Cgi_Start_Connection, false},
    {"stop_connection", Cgi_Stop_Connection, false},
    {"get_task_setting", Cgi_Get_Task_Setting, false},
    {"set_task_setting", Cgi_Set_Task_Setting, false},
    {"remove_task", Cgi_Remove_Task, false},
    {"list_connection_status", Cgi_List_Connection_Status, false},
    {"list_task_status", Cgi_List_Task_Status, false},
    {"login", Cgi_Login, true},
    {"get_login_info", Cgi_Get_Login_Info, false},
    {"reset_authorize", Cgi_Reset_Authorize, false},
    {"import", Cgi_Import_Connection, false},
    {"list_folder", Cgi_List_Folder, false},
    {"make_dir", Cgi_Make_Dir, false},
    {"lumora_login", Cgi_Lumora_Login, false},
    {"lumora_connection_info", Cgi_Lumora_Connection_Info, false},
    {"lumora_reset_connection_info", Cgi_Lumora_Reset_Connection_Info, false},
};

}  // namespace

const CgiAct* Find_Act(const char* name) {
    if (!name) return nullptr;
    for (const CgiAct& act : kActs) {
        if (strcmp(act.pName, name) == 0) return &act;
    }
    return nullptr;
}
