#pragma once
// Where the application lives. TARNWELL_APP_DIR replaces the default for tests and the
// demo; it is read when asked for, never at static initialisation.

#include <atomic>
#include <string>

std::string Get_App_Dir();
std::string Get_App_Bin_Dir();  // <app>/bin
std::string Get_App_Etc_Dir();  // <app>/etc

// Set by SIGTERM or SIGINT (and by tests); drivers, limiters and storage sides test it.
// Lock-free, so a signal handler may set it.
extern std::atomic<bool> g_bExitProgram;
