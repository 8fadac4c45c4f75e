#pragma once
// Captures what the process log writes to standard error while the object lives.

#include <chrono>
#include <string>

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written to standard error so far.
    std::string Text();
    // Waits until the text holds `word`; false when it does not within `bound`.
    bool WaitFor(const std::string& word, std::chrono::milliseconds bound);

  private:
    int iSavedStderr = -1;
    std::string strPath;
};
