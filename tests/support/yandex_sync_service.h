#pragma once
// SyncWorld's adapter of Yandex Disk: tests/fakes/yandex_fake.py, its yandex/* controls and
// the Disk API as another client uses it. Ids are the entries' paths, as the driver names
// them.

#include <memory>

#include "sync_service.h"

std::unique_ptr<SyncService> StartYandexSyncService();
