#pragma once
// The in-memory side as the model hands it to the engine: every overwrite the engine makes
// on either side is reported before it happens, with the content it replaces, so that the
// model can tell a version lost under the both-changed rule from one lost otherwise.

#include <functional>
#include <string>

#include "support/memory_file_system.h"

class ObservedMemory : public MemoryFileSystem {
  public:
    // `id` is about to be overwritten (remote side) or fetched to replace its local copy.
    std::function<void(const std::string& id, bool bRemoteOverwrite)> fnBeforeOverwrite;

    std::unique_ptr<FileInfo> GetFile(File_Media& media, std::string id) override {
        if (fnBeforeOverwrite) fnBeforeOverwrite(id, false);
        return MemoryFileSystem::GetFile(media, id);
    }
    std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id) override {
        if (fnBeforeOverwrite) fnBeforeOverwrite(id, true);
        return MemoryFileSystem::UpdateFile(media, id);
    }
};
