#include "base/home_settings.h"

#include <fcntl.h>

#include <cerrno>

#include "base/autofd.h"
#include "base/beneath.h"
#include "base/paths.h"
#include "base/throw.h"

std::string Home_Settings_Path(const std::string& user, const std::string& relative) {
    // The home folder itself may lie behind a link: its real path is what counts.
    const std::string home = Get_Home_Path(user);
    const std::string path = Path_Join(home, relative);
    AutoFD homeFD(open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (homeFD.fd < 0) return path;
    AutoFD folder(OpenFolderBeneath(homeFD.fd, relative));
    if (folder.fd < 0 && (errno == ELOOP || errno == EXDEV)) THROW_SYSTEM_ERROR_MSG(ELOOP, path);
    return path;
}
