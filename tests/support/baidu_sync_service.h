#pragma once
// SyncWorld's adapter of Baidu Netdisk: tests/fakes/baidu_fake.py and its baidu/* controls,
// with the service's search lagging behind the tree as it does. Ids are the entries' paths,
// as the driver names them.

#include <memory>

#include "sync_service.h"

std::unique_ptr<SyncService> StartBaiduSyncService();
