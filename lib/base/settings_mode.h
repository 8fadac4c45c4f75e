#pragma once
// The mode of the files of a user's settings folder (settings, caches, states): they name the
// user's files and accounts, and are the user's alone.

#include <sys/types.h>

constexpr mode_t kSettingsFileMode = 0600;
