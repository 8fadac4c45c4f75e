#pragma once
// Reading a command's parameters: a required one that is missing or malformed raises
// std::system_error 22 with the parameter's name as its message.

#include <string>

int Required_Integer_Param(const char* name);
std::string Required_Param(const char* name);
