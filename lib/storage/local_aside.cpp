// Conditional writes and deletes of the local folder. Unlinking or renaming over a file by
// name acts on whatever is there at that moment, also a version another program saved after
// the engine looked. The entry is first moved aside under a hidden name in its own folder
// (which the watcher never reports), so that what was taken can be looked at while no one
// else can write it under its name; it goes on only when it is the version the engine read.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/beneath.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "storage/local_fs.h"

void LocalFS::SetWriteHook(std::function<void(const std::string&)> hook) {
    writeHook = std::move(hook);
}

void LocalFS::RunWriteHook(const std::string& id) {
    if (writeHook) writeHook(id);
}

std::string LocalFS::MoveAside(int parentFD, const std::string& id, const std::string& leaf,
                               const std::string& seenVersion) {
    std::string aside;
    for (;;) {
        aside = ".@tarnwell_aside_" + std::to_string(getpid()) + "_" +
                std::to_string(u64Asides.fetch_add(1) + 1);
        const int code = RenameNoReplaceAt(parentFD, leaf.c_str(), parentFD, aside.c_str());
        if (code == 0) break;
        if (code == ENOENT) return "";
        if (code != EEXIST) THROW_SYSTEM_ERROR(code);
    }
    // Read as the entry itself was read: a link by what it leads to.
    struct stat status;
    std::string version;
    if (fstatat(parentFD, aside.c_str(), &status, 0) == 0) {
        version = LocalFile(Dirname(id), aside, strRoot, status).GetVersion();
    }
    if (version == seenVersion) return aside;
    LogPrintf("%s changed since it was read (%s, read %s)\n", id.c_str(), version.c_str(),
              seenVersion.c_str());
    PutBack(parentFD, id, aside, leaf);
    THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, id + " changed since it was read.");
}

void LocalFS::PutBack(int parentFD, const std::string& id, const std::string& aside,
                      const std::string& leaf) {
    // Another entry may have taken the name meanwhile: both stay, the one taken aside under
    // the first free numbered name, where the watcher reports it as a new file.
    for (long n = 0;; ++n) {
        const std::string name = NumberedName(leaf, n);
        const int code = RenameNoReplaceAt(parentFD, aside.c_str(), parentFD, name.c_str());
        if (code == 0) {
            if (n > 0) LogPrintf("%s is kept as %s\n", id.c_str(), name.c_str());
            return;
        }
        if (code != EEXIST) {
            LogPrintf("%s stays as %s: %s\n", id.c_str(), aside.c_str(), strerror(code));
            THROW_SYSTEM_ERROR(code);
        }
    }
}
