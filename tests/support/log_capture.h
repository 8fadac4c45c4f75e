#pragma once
// Captures what the process log writes to standard error while the object lives.

#include <string>

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written to standard error so far.
    std::string Text();

  private:
    int iSavedStderr = -1;
    std::string strPath;
};
