#pragma once
// Deleting local files through the recycle bin of the share that holds them. Used by the
// local folder's Delete; none of these raises. Paths are absolute.

#include <sys/socket.h>
#include <sys/un.h>

// The abstract name of the device's recycle-bin service. Its address is a NUL byte, these
// 15 characters and one more NUL byte (the trailing NUL belongs to the name): 19 bytes with
// the family field.
inline constexpr char kRecycleBinSocketName[] = "VN_IPC_RECYBIND";

// Fills `address` with the service's abstract address and returns the length that bind and
// connect take.
socklen_t RecycleBinAddress(struct sockaddr_un& address);

// The share that holds the path has its recycle bin switched on.
bool Is_Recycle_Enable(const char* path);
// Hands one file to the recycle-bin service: 0 when it is in the bin, the negated number of
// the service's reply, a negated errno when the exchange fails, -1 when the service closed
// the connection without answering. Connecting and waiting for the reply share one bound;
// a service that does not answer within it counts as absent (-ETIMEDOUT).
int Recycle_Unlink(const char* path);
// Deletes one file (through the bin when it is on): 0 when it is gone, else a negated errno.
int Unlink_File(const char* path);
// Deletes a folder tree file by file: 0 when it is gone, else the negated errno of the open
// or of the final removal of the folder itself.
int Unlink_Folder(const char* path);

// The same for the entry `name` of the folder `dirFD`, whose absolute path is `path` (what
// the share look-up and the bin service are given). Every removal acts on the descriptor,
// never on the path, and a folder is walked by descriptor. When the bin is on but refused
// the path because of a link or a non-folder on the way, or the path no longer leads to
// `dirFD` (another user moved or swapped a folder meanwhile), the file stays and the result
// is -EAGAIN.
int Unlink_File_At(int dirFD, const char* name, const char* path);
int Unlink_Folder_At(int dirFD, const char* name, const char* path);
