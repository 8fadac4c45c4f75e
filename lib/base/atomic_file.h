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
    // The temporary name; empty means the target path followed by "_", the pid and ".tmp".
    std::string strTempPath;
    // The owner to give the file. Unset: when root writes into a folder that belongs to
    // another user, the file is given to that folder's owner.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
};

// The default temporary name of `path` for this process.
std::string Temp_Path_For(const std::string& path);

// Writes `content` to a fresh temporary file (O_EXCL, O_NOFOLLOW), syncs it to disk, sets its
// mode and owner on the descriptor and renames it onto `path`. A temporary file left by an
// earlier process with the same pid is removed and the create tried once more. On any failure
// the temporary file is removed and `path` is left as it was. Raises std::system_error:
// errno alone for the create, write and sync, "Rename failed." for the rename.
void WriteFileAtomically(const std::string& path, std::string_view content,
                         const AtomicWriteOptions& options = {});
