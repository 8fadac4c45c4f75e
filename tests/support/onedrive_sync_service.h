#pragma once
// SyncWorld's adapter of OneDrive: tests/fakes/onedrive_fake.py and its onedrive/* controls.

#include <memory>

#include "sync_service.h"

std::unique_ptr<SyncService> StartOneDriveSyncService();
