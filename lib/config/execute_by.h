#pragma once
// Runs one system program (mkdir, rm, start-stop-daemon, ...) as a child, optionally as
// another device user, and waits for it. The path and every argument are given one by one;
// no command line is ever parsed.

#include <chrono>
#include <string>
#include <vector>

// Returns 0 when the program exited with code 0; otherwise the raw wait status (a child that
// failed before the program started exits with the errno of the failed step), the negated
// errno when the child could not be created or waited for, or the user look-up's own
// non-zero result when `user` is unknown (nothing runs then).
//
// `bCloseStd` closes the child's standard output, error and input before the program starts.
// `user` null runs the program as the caller. After `path` come argv[0] and the program's
// arguments, ended by a null pointer.
int Execute_By(bool bCloseStd, const char* user, const char* path, const char* argv0, ...)
    __attribute__((sentinel));

// Execute_By for a program that someone else's files can hold up (start-stop-daemon on a
// pid file in a user's folder): once `bound` has passed on the clock seam the child is
// killed, reaped and -ETIMEDOUT returned. `argv` starts with argv[0].
int Execute_By_Within(std::chrono::nanoseconds bound, bool bCloseStd, const char* user,
                      const char* path, const std::vector<std::string>& argv);
