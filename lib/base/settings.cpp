#include "base/settings.h"

#include "platform/app_dir.h"

std::atomic<bool> g_bExitProgram{false};

std::string Get_App_Dir() {
    return Kivorra_App_Dir();
}

std::string Get_App_Bin_Dir() {
    return Get_App_Dir() + "/bin";
}

std::string Get_App_Etc_Dir() {
    return Get_App_Dir() + "/etc";
}
