#pragma once
// SyncWorld's adapter of Dropbox: tests/fakes/dropbox_fake.py and its dropbox/* controls.
// Ids are the entries' lower-case paths, as the driver names them.

#include <memory>

#include "sync_service.h"

std::unique_ptr<SyncService> StartDropboxSyncService();
