#pragma once
// Small operations that several commands share.

#include <string>

#include "config/task_conf.h"

// The SHA-1 digest of the text's bytes as 40 lowercase hexadecimal characters.
std::string GetSHA1(std::string text);

// True, after printing the fixed "System is migrating" line, when the system volume is
// read-only; false, printing nothing, otherwise.
bool Is_FileSystems_ReadOnly();

// Refuses (std::system_error 22) a task whose local root, as synced ("local_root") or as
// shown ("local_root_path"), lies in the system's settings folder or in a share's recycle
// bin, so that a task never syncs either; and one whose "local_root" has a "." or ".." step
// (message "local_root"). Nothing is rewritten: the settings are stored as the client sent
// them.
void Check_Task_Root_Path(TaskConf& task);
