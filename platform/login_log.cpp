/*
 * Finds the user of a web session by scanning a text file from its first line. Attach has to
 * succeed before Check_Record can find anything; each scan rewinds first, so one attached object
 * serves repeated look-ups.
 */
#include "platform/login_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/platform_config.h"

std::string Login_Log_Path() {
    return Platform_Config()->strRunDir + "/login.log";
}

int O_TEXT_FILE::Attach(const char* path, int /*flags*/, int lineMax) {
    upFile.reset(fopen(path, "re"));
    if (!upFile) return -errno;
    iLineMax = lineMax > 0 ? static_cast<size_t>(lineMax) : 0;
    return 0;
}

bool O_TEXT_FILE::Read_Line(std::string& line) {
    line.clear();
    if (!upFile) return false;
    int c;
    bool bAny = false;
    while ((c = getc(upFile.get())) != EOF) {
        bAny = true;
        if (c == '\n') return true;
        if (line.size() < iLineMax) line += static_cast<char>(c);
    }
    // A last line without a line feed still counts as a line; only an immediate end of file gives
    // false.
    return bAny;
}

void O_TEXT_FILE::Rewind() {
    if (upFile) rewind(upFile.get());
}

int O_LOGIN_LOG::Check_Record(const char* sessionId) {
    szUser[0] = '\0';
    if (!sessionId || !*sessionId) return -ENOENT;
    Rewind();
    std::string line;
    while (Read_Line(line)) {
        std::istringstream fields(line);
        std::string session;
        std::string user;
        // A blank line has no first field and is passed over. The whole field must match, so "ab"
        // does not find "abc".
        if (!(fields >> session) || session != sessionId) continue;
        fields >> user;
        const size_t length = std::min(user.size(), sizeof szUser - 1);
        memcpy(szUser, user.data(), length);
        szUser[length] = '\0';
        return 0;
    }
    return -ENOENT;
}
