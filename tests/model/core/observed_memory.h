#pragma once
// The in-memory side as the model hands it to the engine: every overwrite the engine makes
// here is reported in the step that makes it, with the content it replaces, so that the
// model can tell a version lost under the both-changed rule from one lost otherwise.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/memory_file_system.h"

class ObservedMemory : public MemoryFileSystem {
  public:
    // The engine wrote over a file: the content it replaced, that content's time and the
    // time of what took its place.
    std::function<void(const std::string& replaced, int64_t i64Time, int64_t i64ByTime)>
        fnOverwritten;
    // A service deletes and overwrites unconditionally: between the engine's last look at an
    // entry (its information, or the listing of its folder) and the delete or the overwrite,
    // a user can still change it, and no client can prevent that. The files changed since the
    // engine's look are reported when it overwrites them or deletes them or a folder above.
    std::function<void(const std::string& content)> fnChangedSinceLook;
    // `id` is about to be deleted by the engine.
    std::function<void(const std::string& id)> fnBeforeDelete;

    ObservedMemory() {
        // In the same step as the write: a user's edit lands either before it, and is what
        // it replaces, or after it.
        fnBeforeUpdate = [this](const std::string& id, int64_t newTime) {
            if (fnChangedSinceLook) ReportChangedSinceLook(id);
            const Entry before = Lookup(id);
            if (fnOverwritten && !before.bDeleted && before.iType == FileInfo::File) {
                fnOverwritten(before.strContent, before.i64ModifiedTime, newTime);
            }
        };
        fnDeleting = [this](const std::string& id) {
            if (fnChangedSinceLook) ReportChangedSinceLook(id);
        };
    }
    ~ObservedMemory() {
        fnBeforeUpdate = nullptr;
        fnDeleting = nullptr;
    }
    ObservedMemory(const ObservedMemory&) = delete;
    ObservedMemory& operator=(const ObservedMemory&) = delete;

    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override {
        Looked(id);
        return MemoryFileSystem::GetFileInfo(id);
    }
    using MemoryFileSystem::ListFolder;
    std::unique_ptr<FileList> ListFolder(std::string id) override {
        Looked(id);
        return MemoryFileSystem::ListFolder(id);
    }
    std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") override {
        if (fnBeforeDelete) fnBeforeDelete(id);
        return MemoryFileSystem::Delete(id, seenVersion);
    }

  private:
    // Looks are kept per thread: a job acts on its own look, and an indexer's later read of
    // the entry does not make the job's look any newer.
    void Looked(const std::string& id) {
        const int64_t seq = LastSeq();
        std::lock_guard<std::mutex> guard(mutexLooks);
        mapLookedAt[id] = seq;
        mapThreadLookedAt[{std::this_thread::get_id(), id}] = seq;
    }

    void ReportChangedSinceLook(const std::string& id) {
        int64_t since = 0;
        {
            std::lock_guard<std::mutex> guard(mutexLooks);
            auto own = mapThreadLookedAt.find({std::this_thread::get_id(), id});
            auto found = mapLookedAt.find(id);
            if (own != mapThreadLookedAt.end()) {
                since = own->second;
            } else if (found != mapLookedAt.end()) {
                since = found->second;
            } else {
                return;
            }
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
    std::map<std::pair<std::thread::id, std::string>, int64_t> mapThreadLookedAt;
};
