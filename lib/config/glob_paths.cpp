/*
 * Joins an escaped folder and a raw pattern into one glob(3) expression and copies the matches out
 * before the glob buffer is freed.
 */
#include "config/glob_paths.h"

#include <glob.h>

#include <memory>

namespace {

struct GlobFree {
    void operator()(glob_t* found) const { globfree(found); }
};

std::string EscapeGlob(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

std::vector<std::string> GlobPaths(const std::string& folder, const std::string& pattern) {
    std::string whole = EscapeGlob(folder);
    if (whole.empty() || whole.back() != '/') whole += '/';
    whole += pattern;
    glob_t found{};
    // Set up before glob() runs, so the early return frees the buffer too; the zeroed struct makes
    // that harmless when nothing was allocated.
    std::unique_ptr<glob_t, GlobFree> release(&found);
    std::vector<std::string> paths;
    if (glob(whole.c_str(), 0, nullptr, &found) != 0) return paths;
    paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    return paths;
}
