#pragma once
// SyncWorld's adapter of Google Drive: tests/fakes/drive_fake.py and its drive/* controls.

#include <memory>

#include "sync_service.h"

std::unique_ptr<SyncService> StartDriveSyncService();
