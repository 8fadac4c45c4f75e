#pragma once
// Users' folders, virtual paths of the device's shares, and path splitting and joining.
// Paths are byte strings; "/" is the only separator.

#include <string>

std::string Get_Home_Path(std::string user);
std::string GetPathFromVirtualPath(std::string path, std::string user);
std::string Basename(std::string path);
std::string Dirname(std::string path);
std::string Realpath(std::string path);
std::string Path_Join(std::string a, std::string b);
std::string Get_Current_User();
