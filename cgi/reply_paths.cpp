#include "cgi/reply_paths.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "platform/app_dir.h"
#include "platform/platform_config.h"
#include "platform/trevik.h"

namespace {

struct KnownFolder {
    std::string strFolder;
    // Empty: a path inside the folder is shown by its file name alone.
    std::string strShownAs;
};

// Bytes that go on a file name: a known folder matches only up to the end of a name, so
// "/home/al" is not taken for the start of "/home/alice".
bool IsNameByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || isalnum(byte) || (c != '\0' && strchr("._-+~#@%=", c) != nullptr);
}

void AddFolder(std::vector<KnownFolder>& folders, std::string folder, const std::string& shownAs) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The root folder holds every path; it names nothing of this server's layout.
    if (folder.size() < 2 || folder.front() != '/') return;
    folders.push_back({folder, shownAs});
    // Paths built from the folder's real path name it that way.
    char real[PATH_MAX] = {};
    if (realpath(folder.c_str(), real) && folder != real && strcmp(real, "/") != 0) {
        folders.push_back({real, shownAs});
    }
}

std::vector<KnownFolder> KnownFolders(const std::string& user) {
    std::vector<KnownFolder> folders;
    std::string home;
    if (!user.empty() && Trevik_Home_Folder(user.c_str(), home) == 0) {
        AddFolder(folders, home, "/Home");
    }
    try {
        const auto config = Platform_Config();
        for (const PlatformShare& share : config->vecShares) {
            AddFolder(folders, share.strPath, "/" + share.strName);
        }
        AddFolder(folders, config->strRunDir, "");
    } catch (const PlatformConfigError&) {
        // Without the settings no share or run-time folder is known; the reply goes out.
    }
    AddFolder(folders, Kivorra_App_Dir(), "");
    return folders;
}

bool EndsName(const std::string& text, size_t at) {
    return at == text.size() || text[at] == '/' || !IsNameByte(text[at]);
}

}  // namespace

std::string Shown_Without_Server_Paths(const std::string& text, const std::string& user) {
    if (text.find('/') == std::string::npos) return text;
    const std::vector<KnownFolder> folders = KnownFolders(user);
    std::string shown;
    size_t at = 0;
    while (at < text.size()) {
        const KnownFolder* best = nullptr;
        if (text[at] == '/') {
            for (const KnownFolder& folder : folders) {
                const size_t length = folder.strFolder.size();
                if (text.compare(at, length, folder.strFolder) != 0) continue;
                if (!EndsName(text, at + length)) continue;
                if (!best || length > best->strFolder.size()) best = &folder;
            }
        }
        if (!best) {
            shown += text[at++];
            continue;
        }
        const size_t end = at + best->strFolder.size();
        if (!best->strShownAs.empty()) {
            shown += best->strShownAs;
            at = end;
            continue;
        }
        size_t pathEnd = end;
        while (pathEnd < text.size() && (text[pathEnd] == '/' || IsNameByte(text[pathEnd]))) {
            ++pathEnd;
        }
        std::string path = text.substr(at, pathEnd - at);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        shown += path.substr(path.rfind('/') + 1);
        at = pathEnd;
    }
    return shown;
}

std::string Failure_Text(const std::string& text, const std::string& user) {
    std::string shown = Shown_Without_Server_Paths(text, user);
    if (shown != text) LogPrintf("Failure replied without server folders: %s\n", text.c_str());
    return shown;
}
