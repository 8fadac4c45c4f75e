#pragma once
// The in-memory side as the model hands it to the engine: every overwrite the engine makes
// on either side is reported before it happens, with the content it replaces, so that the
// model can tell a version lost under the both-changed rule from one lost otherwise.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "support/memory_file_system.h"

class ObservedMemory : public MemoryFileSystem {
  public:
    // `id` is about to be overwritten (remote side) or fetched to replace its local copy.
    std::function<void(const std::string& id, bool bRemoteOverwrite)> fnBeforeOverwrite;
    // A service deletes and overwrites unconditionally: between the engine's last look at an
    // entry (its information, or the listing of its folder) and the delete or the overwrite,
    // a user can still change it, and no client can prevent that. The files changed since the
    // engine's look are reported when it overwrites them or deletes them or a folder above.
    std::function<void(const std::string& content)> fnChangedSinceLook;
    // `id` is about to be deleted by the engine.
    std::function<void(const std::string& id)> fnBeforeDelete;

    std::unique_ptr<FileInfo> GetFile(File_Media& media, std::string id) override {
        if (fnBeforeOverwrite) fnBeforeOverwrite(id, false);
        return MemoryFileSystem::GetFile(media, id);
    }
    std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id) override {
        if (fnBeforeOverwrite) fnBeforeOverwrite(id, true);
        if (fnChangedSinceLook) ReportChangedSinceLook(id);
        return MemoryFileSystem::UpdateFile(media, id);
    }
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override {
        Looked(id);
        return MemoryFileSystem::GetFileInfo(id);
    }
    using MemoryFileSystem::ListFolder;
    std::unique_ptr<FileList> ListFolder(std::string id) override {
        Looked(id);
        return MemoryFileSystem::ListFolder(id);
    }
    std::unique_ptr<FileInfo> Delete(std::string id) override {
        if (fnBeforeDelete) fnBeforeDelete(id);
        if (fnChangedSinceLook) ReportChangedSinceLook(id);
        return MemoryFileSystem::Delete(id);
    }

  private:
    void Looked(const std::string& id) {
        const int64_t seq = LastSeq();
        std::lock_guard<std::mutex> guard(mutexLooks);
        mapLookedAt[id] = seq;
    }

    void ReportChangedSinceLook(const std::string& id) {
        int64_t since = 0;
        {
            std::lock_guard<std::mutex> guard(mutexLooks);
            auto found = mapLookedAt.find(id);
            if (found == mapLookedAt.end()) return;
            since = found->second;
        }
        for (const Change& change : ChangesAfter(since)) {
            if (change.bDeleted) continue;
            const Entry entry = Lookup(change.strID);
            if (!entry.bDeleted && entry.iType == FileInfo::File && Within(entry, id)) {
                fnChangedSinceLook(entry.strContent);
            }
        }
    }

    bool Within(Entry entry, const std::string& top) const {
        for (int depth = 0; depth < 256; ++depth) {
            if (entry.strID == top) return true;
            if (entry.strParent.empty()) return false;
            entry = Lookup(entry.strParent);
        }
        return false;
    }

    std::mutex mutexLooks;
    std::map<std::string, int64_t> mapLookedAt;
};
