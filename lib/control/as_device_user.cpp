/*
 * Resolves the name to a uid before switching, so an unknown user raises with the thread's
 * identity still untouched.
 */
#include "control/as_device_user.h"

#include "base/throw.h"

AsDeviceUser::AsDeviceUser(const std::string& user) {
    const int rc = Look_Up_User(user.c_str(), entry);
    if (rc != 0) THROW_SYSTEM_ERROR_MSG(rc, "No such user " + user);
    identity = std::make_unique<ThreadFsIdentity>(entry.record.pw_uid);
    if (identity->Error() != 0) THROW_SYSTEM_ERROR(identity->Error());
}

AsDeviceUser::~AsDeviceUser() = default;
