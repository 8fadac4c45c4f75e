#pragma once
// Acting as another user for file operations, in the calling thread only. The kernel checks
// file access with a thread's file-system uid and gid and its supplementary groups; switching
// all three with raw system calls leaves the process's other threads (and its effective ids)
// as they are, and a created file or folder gets the user's uid and group. A root process
// wraps each operation beneath a user's home in one, so that the kernel refuses whatever
// the user could not do by hand, links planted by another user included.

#include <sys/types.h>

#include <string>
#include <vector>

// The file-system uid the calling thread acts with.
uid_t Thread_Fs_Uid();

class AsUser {
  public:
    // Switches to the user (its uid, primary group and supplementary groups) unless the
    // thread already acts as that uid; the destructor switches back. Raises std::system_error:
    // ENOENT "No such user <name>" when the user database does not know the user, else the
    // errno of the step that failed, with nothing switched.
    explicit AsUser(const std::string& user);
    explicit AsUser(uid_t uid);
    // A process's ids as the kernel reported them (a peer's credentials): its uid with
    // the group `gid` and the uid's supplementary groups, only `gid` when the user database
    // does not know the uid.
    AsUser(uid_t uid, gid_t gid);
    ~AsUser();
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

  private:
    void Switch(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
    void Restore();

    bool bSwitched = false;
    uid_t savedUid = 0;
    gid_t savedGid = 0;
    std::vector<gid_t> savedGroups;
};
