#pragma once
// Acting as a device user, by name, on files in the calling thread: what the web API and
// the import do in a user's own folders, where a link could otherwise lead a privileged
// process anywhere.

#include <memory>
#include <string>

#include "base/fs_identity.h"
#include "platform/user_entry.h"

class AsDeviceUser {
  public:
    // Raises std::system_error when the user is unknown or the switch fails.
    explicit AsDeviceUser(const std::string& user);
    ~AsDeviceUser();
    AsDeviceUser(const AsDeviceUser&) = delete;
    AsDeviceUser& operator=(const AsDeviceUser&) = delete;

  private:
    UserEntry entry;
    std::unique_ptr<ThreadFsIdentity> identity;
};
