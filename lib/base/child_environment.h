#pragma once
// The environment of every program that our programs start: daemons, the device-address
// manager, its tunnels and the system tools run for them. It is built afresh, never passed
// on: a program started from the web API would otherwise inherit the request (the
// Authorization header, the query string with a password in it, the remote user) and keep it
// for its whole life, handing it on to its own children.

#include <string>
#include <vector>

// "NAME=value" entries: a fixed PATH and LANG, HOME and USER of the user the program runs
// as, and, from the caller's environment, only the application folder's setting
// (TARNWELL_APP_DIR), the test builds' seams (TARNWELL_TEST_*) and the sanitizers' options.
std::vector<std::string> Child_Environment(const std::string& user, const std::string& home);

// The entries as execve and posix_spawn take them: pointers into `entries`, ended by null.
std::vector<char*> Environment_Pointers(std::vector<std::string>& entries);
