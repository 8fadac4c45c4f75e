#include "base/fs_identity.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "platform/user_entry.h"

namespace {

// The C library's setgroups changes every thread of the process; the system call changes
// only the caller.
int SetThreadGroups(const std::vector<gid_t>& groups) {
    return syscall(SYS_setgroups, groups.size(), groups.data()) == 0 ? 0 : errno;
}

std::vector<gid_t> ThreadGroups() {
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? count : 0);
    if (count > 0 && getgroups(count, groups.data()) != count) groups.clear();
    return groups;
}

// setfsuid and setfsgid report no error: the id in force afterwards tells.
bool SetFsUid(uid_t uid) {
    setfsuid(uid);
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
}

bool SetFsGid(gid_t gid) {
    setfsgid(gid);
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
}

}  // namespace

uid_t Thread_Fs_Uid() {
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

ThreadFsIdentity::ThreadFsIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    Switch(uid, gid, groups);
}

ThreadFsIdentity::ThreadFsIdentity(uid_t uid) {
    if (Thread_Fs_Uid() == uid) return;
    UserEntry entry;
    iError = Look_Up_User(uid, entry);
    if (iError != 0) {
        LogPrintf("no passwd entry for uid %u\n", static_cast<unsigned>(uid));
        return;
    }
    Switch(uid, entry.record.pw_gid, User_Groups(entry.record.pw_name, entry.record.pw_gid));
}

void ThreadFsIdentity::Switch(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    if (Thread_Fs_Uid() == uid) return;
    savedUid = Thread_Fs_Uid();
    savedGid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    savedGroups = ThreadGroups();
    // Groups first, while the thread still has the right to set them; the uid last, since
    // leaving uid 0 drops the file capabilities.
    iError = SetThreadGroups(groups);
    if (iError == 0 && !SetFsGid(gid)) iError = EPERM;
    if (iError == 0 && !SetFsUid(uid)) iError = EPERM;
    bSwitched = true;
    if (iError != 0) {
        LogPrintf("act as uid %u failed %d\n", static_cast<unsigned>(uid), iError);
        Restore();
    }
}

void ThreadFsIdentity::Restore() {
    if (!bSwitched) return;
    bSwitched = false;
    const bool bUid = SetFsUid(savedUid);
    const bool bGid = SetFsGid(savedGid);
    const int groups = SetThreadGroups(savedGroups);
    if (!bUid || !bGid || groups != 0) LogPrintf("file-system identity not restored\n");
}

ThreadFsIdentity::~ThreadFsIdentity() {
    Restore();
}
