// Re-listing of a remote subtree, needed only by services whose ids are paths. No such
// service is supported yet, so a call is an error that the caller records.

#include "base/throw.h"
#include "engine/sync_task.h"

void SyncTask::RemoteTreeIndex(std::string path, std::string id) {
    THROW_RUNTIME_ERROR("Re-listing of " + path + " (" + id + ") is not supported.");
}
