#pragma once
// Acting on entries beneath a folder descriptor: nothing here follows a symbolic link or
// leaves the folder, so a path that another user swaps for a link meanwhile leads nowhere.
// Results are descriptors or 0, else -1 or an errno value as each function says.

#include <dirent.h>

#include <memory>
#include <string>

// Opens the folder `relative` beneath `dirFD` ("" or "/" is `dirFD` itself) as an O_PATH
// descriptor fit for the *at calls, following no link on the way. Returns the descriptor,
// or -1 with errno: ELOOP for a link, EXDEV for a way out (".."), else the open's errno.
int OpenFolderBeneath(int dirFD, const std::string& relative);

// Opens the file `relative` beneath `dirFD` with `flags`. A link on the way is followed only
// while it stays beneath `dirFD`. Returns the descriptor, or -1 with errno (EXDEV for a way
// out, ELOOP for a link where links cannot be told apart).
int OpenFileBeneath(int dirFD, const std::string& relative, int flags);

// Opens the folder at the absolute `path` as an O_PATH descriptor without following any link
// on the way (so `path` must be free of links, as a resolved path is): the descriptor, or
// -1 with errno (ELOOP for a link).
int OpenFolderNoLinks(const std::string& path);

// Opens the folder `name` inside `dirFD` for listing, not through a link: the descriptor,
// or -1 with errno.
int OpenFolderAt(int dirFD, const char* name);

// Renames `from` in `fromDir` to `to` in `toDir` unless `to` exists (EEXIST then). Where the
// file system refuses the no-replace flag, a hard link claims the new name (a folder claims
// it with an empty folder that the rename then replaces). Returns 0 or an errno value. When
// the old name cannot be removed after the link, the new name goes again and the unlink's
// errno is returned: a move that did not happen is never reported as done.
int RenameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to);

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The entries of the open folder `dirFD` (any kind of descriptor of it, O_PATH too), read
// through a descriptor of its own: the stream, or null with errno.
DirStream ListFolderAt(int dirFD);
