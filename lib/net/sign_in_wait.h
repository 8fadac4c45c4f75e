#pragma once
// How long a connection waits before it tries a refused sign-in again: 16 s after the first
// refusal, doubling up to about two minutes. The daemon's sign-in and a running task's hold
// both follow it, so a refused token costs the service the same few requests either way.

#include <algorithm>

// Seconds to wait after `failures` refusals in a row before the next try.
inline int SignInRetrySeconds(int failures) {
    return 2 << std::min(std::max(failures, 0) + 3, 6);
}
