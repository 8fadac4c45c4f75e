#include "log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "temp_dir.h"

LogCapture::LogCapture() {
    char pattern[] = "/tmp/tarnwell-log-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    strPath = pattern;
    std::lock_guard<std::recursive_mutex> guard(log_mutex);
    fflush(stderr);
    iSavedStderr = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

LogCapture::~LogCapture() {
    std::lock_guard<std::recursive_mutex> guard(log_mutex);
    fflush(stderr);
    dup2(iSavedStderr, STDERR_FILENO);
    close(iSavedStderr);
    unlink(strPath.c_str());
}

std::string LogCapture::Text() {
    std::lock_guard<std::recursive_mutex> guard(log_mutex);
    fflush(stderr);
    return ReadTextFile(strPath);
}

bool LogCapture::WaitFor(const std::string& word, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (Text().find(word) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
