// Links that the watcher saw arrive before what they lead to: an extraction may make a link
// to a sibling folder before the folder itself, and the folder's events name only the folder.
// Such a link waits, by the path it names, until an entry arrives at that path or above it.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/autofd.h"
#include "base/log.h"
#include "base/paths.h"
#include "storage/local_fs.h"

namespace {

// The text of the link `id` beneath the root open at `rootFD`; "" when `id` is no link.
std::string LinkText(int rootFD, const std::string& root, const std::string& id) {
    AutoFD parent(OpenBeneathRoot(rootFD, root, Dirname(id), O_PATH | O_DIRECTORY));
    if (parent.fd < 0) return "";
    char text[4096];
    const std::string name = Basename(id);
    const ssize_t length = readlinkat(parent.fd, name.c_str(), text, sizeof(text) - 1);
    return length > 0 ? std::string(text, static_cast<size_t>(length)) : "";
}

// `path` with its "." and ".." steps taken as written; "" when it climbs above "/".
std::string Lexical(const std::string& path) {
    std::vector<std::string> steps;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string step = path.substr(start, end - start);
        start = end + 1;
        if (step.empty() || step == ".") continue;
        if (step != "..") {
            steps.push_back(step);
        } else if (steps.empty()) {
            return "";
        } else {
            steps.pop_back();
        }
    }
    std::string result;
    for (const std::string& step : steps) result += "/" + step;
    return result.empty() ? "/" : result;
}

// The id that the link `id` with the text `text` names, as written: "" for a place out of
// the root, which is never synced and so never waited for.
std::string NamedId(const std::string& root, const std::string& id, const std::string& text) {
    if (text[0] != '/') return Lexical(Path_Join(Dirname(id), text));
    if (text.rfind(root + "/", 0) == 0) return Lexical(text.substr(root.size()));
    return Lexical(text) == root ? "/" : "";
}

}  // namespace

void LocalFS::AwaitLinkTarget(const std::string& link) {
    AutoFD root(OpenRootFolder(strRoot));
    if (root.fd < 0) return;
    const std::string text = LinkText(root.fd, strRoot, link);
    if (text.empty()) return;
    const std::string named = NamedId(strRoot, link, text);
    if (named.empty()) return;
    std::lock_guard<std::recursive_mutex> watch(mutexWatch);
    if (setLinkWaits.emplace(named, link).second) {
        LogPrintf("Link %s waits for %s\n", link.c_str(), named.c_str());
    }
}

void LocalFS::RecheckLinksTo(const std::string& path) {
    std::lock_guard<std::recursive_mutex> watch(mutexWatch);
    const std::string prefix = path == "/" ? "/" : path + "/";
    std::vector<std::string> links;
    for (auto it = setLinkWaits.lower_bound({path, ""}); it != setLinkWaits.end();) {
        if (it->first != path && it->first.rfind(prefix, 0) != 0) {
            // Ids below `path` sort before `path` followed by '0' ('0' follows '/').
            if (it->first.compare(0, path.size(), path) != 0) break;
            ++it;
            continue;
        }
        links.push_back(it->second);
        it = setLinkWaits.erase(it);
    }
    for (const std::string& link : links) {
        // A link waiting for its own path is what just arrived there.
        if (link == path) continue;
        std::unique_ptr<LocalFile> entry = ReadEntry(link);
        if (!entry) continue;
        if (entry->IsDeleted()) {
            // Still leading to nothing (the path names a place below what arrived): it waits
            // again, unless it is no longer a link.
            AwaitLinkTarget(link);
            continue;
        }
        LogPrintf("Link %s now leads to %s\n", link.c_str(), path.c_str());
        HandleArrival(link);
    }
}
