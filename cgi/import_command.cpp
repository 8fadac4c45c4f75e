#include "cgi/import_command.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "base/as_user.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "cgi/checks.h"
#include "cgi/connection_commands.h"
#include "cgi/replies.h"
#include "config/connection_conf.h"
#include "config/task_conf.h"
#include "control/connection_list.h"
#include "control/daemon_control.h"
#include "control/import.h"
#include "control/oauth_factory.h"
#include "control/remote_file_system.h"
#include "control/start_list.h"
#include "net/oauth.h"
#include "platform/cgi.h"

namespace {

constexpr int kLockExclusive = 2;

void Print_Import_Failure(int code, const char* message) {
    Json reply;
    reply.AddObject("success", Json(false));
    reply.AddObject("error_code", Json(code));
    reply.AddObject("error_msg", Json(message));
    Print_Reply(reply);
}

// The stored connection of the same service and account as `imported`, or 0.
int ConnectionOfAccount(const std::string& user, OAuth& imported) {
    for (const ConnectionConf& existing : ConnectionConf::GetUserConnectionList(user)) {
        std::unique_ptr<OAuth> upOauth = GetOauthFromConnectionID(user, existing.iConnectionID);
        if (upOauth->Get_Service_Type() != imported.Get_Service_Type()) continue;
        const std::string account = upOauth->Get_Account_ID();
        if (account != imported.Get_Account_ID()) continue;
        LogPrintf("Connection %d has the imported account: %s, %s\n", existing.iConnectionID,
                  account.c_str(), imported.Get_Account_ID().c_str());
        return existing.iConnectionID;
    }
    return 0;
}

}  // namespace

void Cgi_Import_Connection() {
    ConnectionConf connection;
    TaskConf task;
    const std::string user = Trevik_Cgi_Get_User();
    const char* type = Trevik_Cgi_Get_Param("service_type");
    if (!type || setImportService.count(type) == 0) THROW_SYSTEM_ERROR_MSG(EINVAL, "service_type");
    const std::string service_type = type;

    // The older token may be good for one refresh only: a token file or settings that cannot
    // be carried over fail the import before it is spent, and the older daemon keeps running.
    try {
        CheckImportToken(user, service_type);
    } catch (const std::exception& error) {
        LogPrintf("Import of %s failed: %s\n", service_type.c_str(), error.what());
        Print_Import_Failure(5001, "Import auth failed.");
        return;
    }
    GetImportConf(user, service_type, connection, task);
    // An older setting may name the system's own folder, whose token files the task would
    // upload; nothing of the connection exists yet.
    Check_Task_Root_Path(task);

    StopImportDaemon(user, service_type);

    // Until the task is stored, an "add_new_connection" or another import of the user would
    // choose the same connection id, rewrite the converted token file or import the same
    // account a second time.
    std::unique_ptr<FDLock> upListLock = GetConnectionListLock(user, kLockExclusive);
    std::unique_ptr<OAuth> upImported;
    std::unique_ptr<FileSystem> upRemote;
    try {
        upImported = GetImportOauth(user, service_type);
        if (ConnectionOfAccount(user, *upImported) != 0) {
            Print_Import_Failure(5008, "Account Exist.");
            return;
        }
        upRemote = GetRemoteFileSystem(upImported.get(), "./", -1);
        // Proves that the imported token works.
        upRemote->GetFreeSpace();
    } catch (const std::exception& error) {
        LogPrintf("Import of %s failed: %s\n", service_type.c_str(), error.what());
        Print_Import_Failure(5001, "Import auth failed.");
        return;
    }

    std::unique_ptr<FileInfo> root = upRemote->GetRootInfo();
    task.strRemoteRoot = root->GetID();
    task.strRemoteRootPath = Path_Join("/", root->GetName());
    // The token moves below; nothing may use it through the old path afterwards.
    upRemote.reset();
    upImported.reset();

    ConnectionConf::AddNewConnection(connection, user);
    const std::string target =
        ConnectionConf::GetConnectionDir(user, connection.iConnectionID) + "/login.oauth";
    const std::string imported = Import_Oauth_Path(user);
    {
        AsUser asUser(user);
        if (rename(imported.c_str(), target.c_str()) != 0) {
            THROW_SYSTEM_ERROR_MSG(errno, "rename oauth failed");
        }
    }
    TaskConf::AddNewTask(task, user, connection.iConnectionID);
    upListLock.reset();

    AddUserToStartList(user);
    CleanImportConf(user, service_type);
    StartConnectionDaemon(user, connection.iConnectionID);

    Print_New_Connection(connection, task);
}
