#pragma once
// Deleting local files through the recycle bin of the share that holds them. Used by the
// local folder's Delete; none of these raises. Paths are absolute.

// The abstract socket name of the device's recycle-bin service, trailing NUL included.
inline constexpr char kRecycleBinSocketName[] = "VN_IPC_RECYBIND";
inline constexpr int kRecycleBinAddressLength = 19;

// The share that holds the path has its recycle bin switched on.
bool Is_Recycle_Enable(const char* path);
// Hands one file to the recycle-bin service: 0 when it is in the bin, the negated number of
// the service's reply, a negated errno when the exchange fails, -1 when the service closed
// the connection without answering.
int Recycle_Unlink(const char* path);
// Deletes one file (through the bin when it is on): 0 when it is gone, else a negated errno.
int Unlink_File(const char* path);
// Deletes a folder tree file by file: 0 when it is gone, else the negated errno of the open
// or of the final removal of the folder itself.
int Unlink_Folder(const char* path);
