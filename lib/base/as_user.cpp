#include "base/as_user.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/throw.h"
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

AsUser::AsUser(const std::string& user) {
    UserEntry entry;
    const int rc = Look_Up_User(user.c_str(), entry);
    if (rc != 0) THROW_SYSTEM_ERROR_MSG(rc, "No such user " + user);
    if (Thread_Fs_Uid() == entry.record.pw_uid) return;
    Switch(entry.record.pw_uid, entry.record.pw_gid,
           User_Groups(entry.record.pw_name, entry.record.pw_gid));
}

AsUser::AsUser(uid_t uid) {
    if (Thread_Fs_Uid() == uid) return;
    UserEntry entry;
    const int rc = Look_Up_User(uid, entry);
    if (rc != 0) THROW_SYSTEM_ERROR_MSG(rc, "No such user " + std::to_string(uid));
    Switch(uid, entry.record.pw_gid, User_Groups(entry.record.pw_name, entry.record.pw_gid));
}

AsUser::AsUser(uid_t uid, gid_t gid) {
    if (Thread_Fs_Uid() == uid) return;
    UserEntry entry;
    Switch(uid, gid,
           Look_Up_User(uid, entry) == 0 ? User_Groups(entry.record.pw_name, gid)
                                         : std::vector<gid_t>{gid});
}

void AsUser::Switch(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    savedUid = Thread_Fs_Uid();
    savedGid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    savedGroups = ThreadGroups();
    // Groups first, while the thread still has the right to set them; the uid last, since
    // leaving uid 0 drops the file capabilities.
    int error = SetThreadGroups(groups);
    if (error == 0 && !SetFsGid(gid)) error = EPERM;
    if (error == 0 && !SetFsUid(uid)) error = EPERM;
    bSwitched = true;
    if (error != 0) {
        Restore();
        THROW_SYSTEM_ERROR_MSG(error, "act as uid " + std::to_string(uid));
    }
}

void AsUser::Restore() {
    if (!bSwitched) return;
    bSwitched = false;
    const bool bUid = SetFsUid(savedUid);
    const bool bGid = SetFsGid(savedGid);
    const int groups = SetThreadGroups(savedGroups);
    if (!bUid || !bGid || groups != 0) LogPrintf("file-system identity not restored\n");
}

AsUser::~AsUser() {
    Restore();
}
