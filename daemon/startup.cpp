// The daemon program of one connection: start-up, then sign-in and the schedule, then the
// shutdown.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/fdlock.h"
#include "base/log.h"
#include "base/log_file.h"
#include "base/names.h"
#include "base/paths.h"
#include "config/connection_conf.h"
#include "config/failed_list.h"
#include "config/task_conf.h"
#include "control/oauth_factory.h"
#include "control/remote_file_system.h"
#include "daemon/daemon.h"
#include "daemon/socket_server.h"
#include "daemon/state.h"

namespace {

// Each creation of the instance lock tries for about 30 seconds; a budget of 5000 losing 100
// per retry allows 51 creations, about 25 minutes in all.
constexpr int kLockBudget = 5000;
constexpr int kLockBudgetStep = 100;
constexpr long kLockRetryMs = 100;

int Usage(const char* program) {
    printf("Usage:\n\t%s connection_id\n", program);
    return 0;
}

// The instance lock of the connection, or null when another daemon keeps it.
std::unique_ptr<FDLock> TakeInstanceLock(const std::string& path) {
    for (int budget = kLockBudget;; budget -= kLockBudgetStep) {
        try {
            return std::make_unique<FDLock>(path, LOCK_EX, kUserLockFileMode);
        } catch (const std::system_error& e) {
            if (budget <= 0) {
                LogPrintf("Lock FD Error: %s\n", e.what());
                return nullptr;
            }
            LogPrintf("Lock FD %s Error: %s retry\n", path.c_str(), e.code().message().c_str());
        }
        ClockSleepMilliseconds(kLockRetryMs);
    }
}

bool IsFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Start-up steps after the lock: settings, event log, limits, tasks, credential object.
void LoadConnection(int connectionID, const std::string& dir) {
    FailedFileInfo::RemoveList(strUser, connectionID);
    connConf = ConnectionConf::GetUserConnection(strUser, connectionID);
    const std::string type = OAuth::Get_Service_Type(Path_Join(dir, "login.oauth"));
    g_bNeedPathNFC = IsNFCRequiredCloud(type);
    g_bCaseInsensitive = IsCaseInsensitiveCloud(type);
    LogPrintf("strServiceType %s, g_bNeedPathNFC %d, g_bCaseInsensitive %d\n", type.c_str(),
              g_bNeedPathNFC, g_bCaseInsensitive);

    upLogDB = std::make_unique<SqliteLog>(Path_Join(dir, "log.sqlite"));
    upLogDB->SetLimit(connConf.iLogSize);
    uploadBandwidth.SetBandwidth(connConf.iUploadBW);
    downloadBandwidth.SetBandwidth(connConf.iDownloadBW);
    transManager.SetMaxRunningSize(connConf.iConcurrentTransfer);

    {
        std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
        for (TaskConf& conf : TaskConf::GetTaskList(strUser, connectionID)) {
            LogPrintf("task %d local %s remote %s\n", conf.iTaskID, conf.strLocalRoot.c_str(),
                      conf.strRemoteRoot.c_str());
            conf.SetServiceFilter(type);
            mSyncTask[conf.iTaskID] = std::make_unique<SyncTask>(strUser, conf);
        }
    }
    upOauth = GetOauthFromConnectionID(strUser, connectionID);
}

}  // namespace

int DaemonMain(int argc, char** argv) {
    if (argc < 2) return Usage(argv[0]);
    InstallSignalHandlers();
    const int connectionID = atoi(argv[1]);
    if (connectionID <= 0) return Usage(argv[0]);

    // The folder's place depends on the platform settings and the user's home: a failure to
    // find it is a start-up failure like any other.
    std::string dir;
    try {
        dir = ConnectionConf::GetConnectionDir(strUser, connectionID);
    } catch (const std::exception& e) {
        LogPrintf("start connection %d failed: %s\n", connectionID, e.what());
        return 1;
    }
    std::unique_ptr<FDLock> lock = TakeInstanceLock(Path_Join(dir, "lock"));
    if (!lock) {
        // The lock file lives in the connection's folder: without the folder there is no
        // such connection, which the lock's own error text does not say.
        if (!IsFolder(dir)) {
            LogPrintf("no connection %d for user %s (%s)\n", connectionID, strUser.c_str(),
                      dir.c_str());
        }
        return 1;
    }
    // Opened only once the instance lock is held, so that a second daemon of the connection
    // never wipes the running one's log.
    const int logFD = OpenLogFile(Path_Join(dir, "log.txt"), 0644);
    if (logFD >= 0) SetSignalLogFD(logFD);
    LogPrintf("%s start connection %d daemon\n", strUser.c_str(), connectionID);

    std::future<void> socketThread;
    try {
        LoadConnection(connectionID, dir);
        socketThread = std::async(std::launch::async, SocketThread);
    } catch (const std::exception& e) {
        LogPrintf("start connection %d failed: %s\n", connectionID, e.what());
        return 1;
    }

    const DriverBuilder build = [dir] { return GetRemoteFileSystem(upOauth.get(), dir, -1); };
    if (SignInLoop(build)) {
        AfterSignIn();
        ScheduleLoop();
    }
    ShutdownTasks();
    socketThread.wait();
    return 0;
}
