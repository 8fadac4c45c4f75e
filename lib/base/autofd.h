#pragma once
// AutoFD owns one open descriptor and closes it when it goes out of scope.

#include <unistd.h>

class AutoFD {
  public:
    AutoFD() = default;
    explicit AutoFD(int descriptor) : fd(descriptor) {}
    ~AutoFD() { Close(); }
    AutoFD(const AutoFD&) = delete;
    AutoFD& operator=(const AutoFD&) = delete;

    // Closes an owned descriptor once; errors of close are ignored.
    void Close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // Gives the descriptor up without closing it.
    int Release() {
        int released = fd;
        fd = -1;
        return released;
    }

    // Public: callers assign accepted or connected descriptors and pass it to socket calls.
    int fd = -1;
};
