#pragma once
// SyncWorld's adapter of another device of the maker's line: tests/fakes/lumora_device_fake.py
// reached directly over HTTPS with its key pinned on first use, its lumora/* store controls as
// the other device's own users change the folder. Ids are the uids the device issues.

#include <functional>
#include <memory>
#include <string>

#include "sync_service.h"

std::unique_ptr<SyncService> StartLumoraSyncService();

// The same adapter for a device fake that the test started and reaches its own way (another
// network namespace, a device named by its Navix id): `signIn` makes the user's pending
// connection, `servicesJson` is the whole services.json. The fake knows kLumoraFakeAccount.
std::unique_ptr<SyncService> LumoraSyncServiceOf(std::unique_ptr<FakeService> device,
                                                 std::function<void(const std::string&)> signIn,
                                                 std::string servicesJson);
