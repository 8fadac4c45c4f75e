/*
 * An empty variable counts as unset, so the result is never empty.
 */
#include "platform/app_dir.h"

#include <cstdlib>

std::string Kivorra_App_Dir() {
    const char* dir = std::getenv("TARNWELL_APP_DIR");
    return dir && *dir ? dir : "/usr/local/Kivorra/tarnwell";
}
