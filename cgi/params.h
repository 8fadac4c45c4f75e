#pragma once
// Reading a command's parameters: a required one that is missing or malformed raises
// std::system_error 22 with the parameter's name as its message.

#include <string>

// Raises unless every parameter of the request was taken whole: a form body over the bound
// was not read (std::system_error E2BIG naming the bound), and a value that holds a NUL
// would be read only up to it (22 named after the parameter, as a malformed one). "act" is
// left to the act table, which no such value matches.
void Check_Params_Whole();

int Required_Integer_Param(const char* name);
std::string Required_Param(const char* name);
