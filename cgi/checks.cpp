#include "cgi/checks.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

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

namespace {

bool InSettingsOrRecycleBin(const std::string& path) {
    return path.find("/.tarnwell") != std::string::npos ||
           path.find("/#Recycle") != std::string::npos;
}

// A "." or ".." step would let a root that names an allowed folder resolve elsewhere. An
// empty step is harmless: the folder listing hands out ids such as "/Share//Docs".
bool HasDotStep(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view step(path.data() + start, end - start);
        if (step == "." || step == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

void Check_Task_Root_Path(TaskConf& task) {
    // "local_root" is the folder the daemon syncs and "local_root_path" only the text the web
    // interface shows; the two may differ, so both are tested.
    if (InSettingsOrRecycleBin(task.strLocalRootPath) ||
        InSettingsOrRecycleBin(task.strLocalRoot)) {
        THROW_SYSTEM_ERROR_MSG(EINVAL, "LocalPath contain '.tarnwell' or '#Recycle'. ");
    }
    if (HasDotStep(task.strLocalRoot)) THROW_SYSTEM_ERROR_MSG(EINVAL, "local_root");
}
