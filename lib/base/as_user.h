#pragma once
// Acting as another user for file operations, in the calling thread only. The kernel checks
// file access with a thread's file-system uid and gid and its supplementary groups; switching
// all three with raw system calls leaves the process's other threads (and its effective ids)
// as they are, and a created file or folder gets the user's uid and group.

#include <sys/types.h>

#include <vector>

// The file-system uid the calling thread acts with.
uid_t Thread_Fs_Uid();

class ThreadFsIdentity {
  public:
    // Switches when the thread does not already act as `uid`. `groups` are the user's
    // supplementary groups (the primary one included).
    ThreadFsIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
    // Switches to the user `uid` with the group and groups of its passwd entry.
    explicit ThreadFsIdentity(uid_t uid);
    ~ThreadFsIdentity();
    ThreadFsIdentity(const ThreadFsIdentity&) = delete;
    ThreadFsIdentity& operator=(const ThreadFsIdentity&) = delete;

    // 0, or the errno of the step that failed; nothing is switched then.
    int Error() const { return iError; }

  private:
    void Switch(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
    void Restore();

    bool bSwitched = false;
    int iError = 0;
    uid_t savedUid = 0;
    gid_t savedGid = 0;
    std::vector<gid_t> savedGroups;
};
