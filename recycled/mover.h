#pragma once
// Moves one file of a share into "<share>/#Recycle/<path inside the share>" on behalf of a
// local client, keeping the folders above it.

#include <sys/types.h>

#include <string>

// The errno-style answer for the client: 0 when the file is in the bin, 2 only when it does
// not exist, any other number when the client should delete the file itself. The client's
// right to delete the file is checked with its own identity (`uid`, `gid` and the groups of
// its user); links are never followed and nothing leaves the share.
int RecycleFile(const std::string& path, uid_t uid, gid_t gid);
