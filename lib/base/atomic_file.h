#pragma once
// Replacing a file whole: a crash leaves either the old file or the new one, never a part,
// and nothing planted at the temporary name or the target is followed.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

struct AtomicWriteOptions {
    // The mode of the new file, set on the descriptor (the process umask is left alone).
    mode_t mode = 0644;
    // The owner to give the file. Unset: when root writes into a folder that belongs to
    // another user, the file is given to that folder's owner.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
};

// Writes `content` to a temporary file of its own beside `path`, syncs it to disk, sets its
// mode and owner on the descriptor and renames it onto `path`. The temporary is named
// `path` followed by "_", the process id, "_", the thread id, "_", a counter of the
// process and ".tmp", and is created exclusively (O_EXCL, O_NOFOLLOW), so writers never
// share one. Writers of one path within a process take turns; temporaries that earlier
// processes (no longer running) left for `path` are removed. On any failure this write's
// temporary is removed and `path` is left as it was. Raises std::system_error: errno alone
// for the create, write and sync, "Rename failed." for the rename.
void WriteFileAtomically(const std::string& path, std::string_view content,
                         const AtomicWriteOptions& options = {});
