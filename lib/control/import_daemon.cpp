// Ending the older application: its daemon and its settings folder.

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "base/settings.h"
#include "config/execute_by.h"
#include "control/import.h"
#include "control/pid_file.h"

namespace {

constexpr long kPollMs = 100;
constexpr long kStopWaitMs = 5000;

}  // namespace

void StopImportDaemon(std::string user, std::string service_type) {
    const std::string daemon = Old_Import_Daemon(service_type);
    const std::string pid = Path_Join(Old_Import_Conf_Dir(user, service_type), "pid");
    if (service_type == "yandex") {
        // The older Yandex application's own clean-up, which takes the user's name as its
        // program name.
        const std::string script = Path_Join(Dirname(Get_App_Dir()), "yandex/bin/delcron.sh");
        Execute_By(true, nullptr, script.c_str(), user.c_str(), nullptr);
    }
    // The older daemon's command line is its own affair; its program and user are known.
    const PidFileDaemon older{daemon, std::nullopt};
    auto run = [&](const std::vector<std::string>& args) {
        return RunStartStopDaemon(user, pid, older, true, args);
    };
    // A run killed at its bound reads as nothing found, and the import goes on.
    int result = run({"-qK", "-x", daemon, "-p", pid});
    for (long waited = 0; result == 0 && waited < kStopWaitMs; waited += kPollMs) {
        ClockSleepMilliseconds(kPollMs);
        result = run({"-qtK", "-x", daemon, "-p", pid});
    }
    // start-stop-daemon takes the signal's name without "SIG" and refuses other spellings.
    if (result == 0) run({"-qK", "-s", "KILL", "-x", daemon, "-p", pid});
}

void CleanImportConf(std::string user, std::string service_type) {
    const std::string folder = Old_Import_Conf_Dir(user, service_type);
    Execute_By(true, user.c_str(), "/bin/rm", "rm", "-rf", folder.c_str(), nullptr);
}
