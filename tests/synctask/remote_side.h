#pragma once
// The remote side that the driver factory hands a sync task in these tests: a forwarding
// side over a test-owned in-memory side, so that the task may release its driver at every
// stop while the test keeps the content.

#include <string>

#include "support/forwarding_file_system.h"
#include "support/memory_file_system.h"

struct RemoteSide {
    // The side that drivers forward to; while null, building a driver fails.
    static MemoryFileSystem* pTarget;
    // The driver built last, while the task owns it.
    static ForwardingFileSystem* pLastBuilt;
    static int iBuilt;
};
