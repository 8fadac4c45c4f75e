#pragma once
// Calls that may hang for good on the code under test (a process blocked on a FIFO), run in
// a child process so that a test reports the hang instead of hanging itself.

#include <chrono>
#include <functional>
#include <string>

struct ChildCall {
    // False when the call still ran at the limit; the child was killed then.
    bool bEnded = false;
    // The message of the exception the call raised; empty when it returned.
    std::string strError;
};

// Runs `body` in a forked child, which carries the caller's clock and settings, and waits
// for it up to `limit` of real time.
ChildCall CallInChild(const std::function<void()>& body, std::chrono::milliseconds limit);
