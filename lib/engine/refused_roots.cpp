#include "engine/refused_roots.h"

#include <exception>

#include "base/paths.h"

namespace {

constexpr char kSettingsFolder[] = ".tarnwell";
// As the web API compares a root it is given: a folder whose name begins so is refused too.
constexpr char kRecycleStep[] = "/#Recycle";

bool IsAtOrBelow(const std::string& path, const std::string& folder) {
    if (path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

}  // namespace

std::string RefusedLocalRootReason(const std::string& realRoot, const std::string& user) {
    std::string settings = Path_Join(Get_Home_Path(user), kSettingsFolder);
    try {
        // The settings folder may itself be reached through a link.
        settings = Realpath(settings);
    } catch (const std::exception&) {
        // Not there: nothing can lie in it but what its path names.
    }
    if (IsAtOrBelow(realRoot, settings)) return "it lies in the settings folder " + settings;
    if (realRoot.find(kRecycleStep) != std::string::npos) return "it lies in a recycle bin";
    return "";
}
