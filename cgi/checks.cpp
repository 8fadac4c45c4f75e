#include "cgi/checks.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>

#include "base/throw.h"
#include "cgi/replies.h"
#include "platform/cgi.h"

std::string GetSHA1(std::string text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * SHA_DIGEST_LENGTH);
    for (unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
    }
    return hex;
}

bool Is_FileSystems_ReadOnly() {
    if (Is_Volume_Readonly(1) <= 0) return false;
    fputs(kReplyMigrating, stdout);
    return true;
}

void Check_Task_Root_Path(TaskConf& task) {
    const std::string& path = task.strLocalRootPath;
    if (path.find("/.tarnwell") != std::string::npos ||
        path.find("/#Recycle") != std::string::npos) {
        THROW_SYSTEM_ERROR_MSG(EINVAL, "LocalPath contain '.tarnwell' or '#Recycle'. ");
    }
}
