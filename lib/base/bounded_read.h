#pragma once
// Reading a whole file that someone else may control (a user's settings, token, pid and
// failed-list files, read by root on the user's behalf): its size is checked on the open
// descriptor before anything is read, so a huge or sparse file costs nothing, and the read
// itself stops at the bound, so a file that grows meanwhile or a device cannot either.

#include <cstddef>
#include <string>

// The bound for settings, token and pid files and the older applications' files.
inline constexpr size_t kUserFileBound = 1024 * 1024;

// The whole content of the open descriptor `fd`, read from where it stands. A file past
// `bound` bytes (by fstat, or by what the read finds) raises std::system_error EFBIG with
// `name` as its message; read errors raise their errno.
std::string Read_Bounded(int fd, const std::string& name, size_t bound);
