// Stand-in for the part of a run that is built apart: the local indexer. It is replaced by
// its real definition when that lands, and this file goes away with it.

#include "base/throw.h"
#include "engine/sync_task.h"

void SyncTask::IndexLocal() {
    THROW_RUNTIME_ERROR("Local indexing is not part of this build.");
}
