/*
 * Creates the lock during the user switch; the switch ends on return, the lock stays.
 */
#include "base/user_lock.h"

#include "base/as_user.h"

std::unique_ptr<FDLock> LockAsUser(const std::string& user, const std::string& path, int mode,
                                   mode_t fileMode) {
    AsUser asUser(user);
    return std::make_unique<FDLock>(path, mode, fileMode);
}
