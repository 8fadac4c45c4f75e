#include "base/child_environment.h"

#include <cstring>

extern char** environ;

namespace {

constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kLang = "C.UTF-8";

bool IsPassedOn(const char* entry) {
    // Names with their "=", so that a longer name never matches a shorter one.
    for (const char* name :
         {"TARNWELL_APP_DIR=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="}) {
        if (strncmp(entry, name, strlen(name)) == 0) return true;
    }
    return strncmp(entry, "TARNWELL_TEST_", strlen("TARNWELL_TEST_")) == 0 &&
           strchr(entry, '=') != nullptr;
}

}  // namespace

std::vector<std::string> Child_Environment(const std::string& user, const std::string& home) {
    std::vector<std::string> entries{std::string("PATH=") + kPath, "HOME=" + home, "USER=" + user,
                                     std::string("LANG=") + kLang};
    for (char** entry = environ; entry && *entry; ++entry) {
        if (IsPassedOn(*entry)) entries.emplace_back(*entry);
    }
    return entries;
}

std::vector<char*> Environment_Pointers(std::vector<std::string>& entries) {
    std::vector<char*> pointers;
    pointers.reserve(entries.size() + 1);
    for (std::string& entry : entries) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
}
