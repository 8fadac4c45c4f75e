#pragma once
// The device's record of live web sessions, "<run_dir>/login.log" (run_dir of platform.json):
// one line per session, the session id, a blank and the user name. The device's web login
// writes it; here only tests and the demo do.

#include <cstdio>
#include <memory>
#include <string>

std::string Login_Log_Path();

// A text file read line by line.
class O_TEXT_FILE {
  public:
    O_TEXT_FILE() = default;
    virtual ~O_TEXT_FILE() = default;
    O_TEXT_FILE(const O_TEXT_FILE&) = delete;
    O_TEXT_FILE& operator=(const O_TEXT_FILE&) = delete;

    // Opens `path` for reading. `flags` is reserved (0); `lineMax` is the most bytes of a
    // line that Read_Line keeps: the rest of a longer line is skipped, never taken for a
    // line of its own. 0, or a negated errno.
    int Attach(const char* path, int flags, int lineMax);
    // The next line without its line feed; false at the end of the file or when nothing is
    // attached.
    bool Read_Line(std::string& line);
    // Back to the first line.
    void Rewind();

  private:
    struct Close {
        void operator()(FILE* file) const { fclose(file); }
    };
    std::unique_ptr<FILE, Close> upFile;
    size_t iLineMax = 0;
};

class O_LOGIN_LOG : public O_TEXT_FILE {
  public:
    // 0 when a line names `sessionId` as its first field, its user then held for Get_User;
    // -ENOENT when none does (the user is then empty).
    int Check_Record(const char* sessionId);
    const char* Get_User() const { return szUser; }

  private:
    // A longer name is cut.
    char szUser[256] = "";
};
