#pragma once
// The application folder of the device's application platform. TARNWELL_APP_DIR replaces
// the default (tests, the demo); it is read on every call, never at static initialisation.

#include <string>

std::string Kivorra_App_Dir();
