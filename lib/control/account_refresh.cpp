/*
 * Refreshes a connection's stored account details in a process the caller does not wait for. The
 * caller forks a child, which forks again and exits at once, so the wait is brief and the orphaned
 * grandchild is reaped by the system. The grandchild queries the service and saves the result
 * under one lock.
 */
#include "control/account_refresh.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fdlock.h"
#include "base/log.h"
#include "base/throw.h"
#include "base/user_lock.h"
#include "config/connection_user_info.h"
#include "control/oauth_factory.h"
#include "control/remote_file_system.h"

namespace {

constexpr int kLockExclusive = 2;

}  // namespace

void RefreshAccountCache(const std::string& user, int connection_id) {
    const std::string lockPath = ConnectionUserInfo::GetPath(user, connection_id) + ".update.lock";
    const std::unique_ptr<FDLock> lock =
        LockAsUser(user, lockPath, kLockExclusive, kUserLockFileMode);
    std::unique_ptr<OAuth> oauth = GetOauthFromConnectionID(user, connection_id);
    std::unique_ptr<FileSystem> driver = GetRemoteFileSystem(oauth.get(), "./", -1);
    ConnectionUserInfo info;
    // The save comes last, so a query that throws leaves the stored cache as it was.
    info.i64Total = driver->GetTotalSpace();
    info.i64Used = driver->GetUsedSpace();
    info.i64Free = driver->GetFreeSpace();
    info.strUserName = driver->GetUserName();
    info.SaveToCache(user, connection_id);
}

void StartAccountRefresh(const std::string& user, int connection_id, bool bCloseStd) {
    // Whatever the caller has buffered must not come out a second time from a child.
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        LogPrintf("Fork failed. %s", strerror(errno));
        return;
    }
    if (child == 0) {
        if (bCloseStd) {
            // The grandchild inherits these closed, so whoever reads the caller's output pipe need
            // not wait for the refresh to end.
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
        }
        if (fork() == 0) {
            try {
                RefreshAccountCache(user, connection_id);
            } catch (const std::exception& error) {
                LogPrintf("ConnectionUserInfo faile %s\n", error.what());
            }
            // Exit handlers and stdio buffers belong to the caller: running them here would
            // print its output a second time.
            _exit(0);
        }
        _exit(0);
    }
    int status = 0;
    // A signal can end the wait early with EINTR; stopping there would leave a zombie.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}
