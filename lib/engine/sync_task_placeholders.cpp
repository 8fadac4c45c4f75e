// Stand-ins for the parts of a run that are built apart: the two indexers with their change
// cursor. Each is replaced by its real definition when that lands, and this file goes away
// with the last of them.

#include "base/log.h"
#include "base/throw.h"
#include "engine/sync_task.h"

void SyncTask::IndexRemote() {
    THROW_RUNTIME_ERROR("Remote indexing is not part of this build.");
}

void SyncTask::SetRemoteCursor(std::string cursor) {
    // No cursor is stored before the remote indexer exists, so there is nothing to reset.
    LogPrintf("SetRemoteCursor '%s' ignored\n", cursor.c_str());
}
