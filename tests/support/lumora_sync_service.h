#pragma once
// SyncWorld's adapter of another device of the maker's line: tests/fakes/lumora_device_fake.py
// reached directly over HTTPS with its key pinned on first use, its lumora/* store controls as
// the other device's own users change the folder. Ids are the uids the device issues.

#include <memory>

#include "sync_service.h"

std::unique_ptr<SyncService> StartLumoraSyncService();
