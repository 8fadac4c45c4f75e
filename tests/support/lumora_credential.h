#pragma once
// A Lumora connection to tests/fakes/lumora_device_fake.py, for the suites that need a driver
// but do not test the sign-in itself: the device answers its controls on a plain listener and
// the driver on a self-signed HTTPS one, which the credential pins on first use.

#include <memory>
#include <string>

#include "fake_service.h"
#include "test_pki.h"

class LumoraAuth;

// The account that the device fake knows and the driver signs in with.
constexpr const char* kLumoraFakeAccount = "tester";
constexpr const char* kLumoraFakePassword = "pw&+1";
constexpr const char* kLumoraFakeHostname = "peer-nas";

// Starts the device fake with the account and a second, HTTPS listener on `pki`'s
// self-signed certificate.
std::unique_ptr<FakeService> StartLumoraFake(const TestPki& pki);
// The port of that HTTPS listener.
int LumoraFakeHttpsPort(FakeService& fake);
// Signs in directly at the HTTPS listener without a certificate check (the key is pinned on
// first use) and registers this device; the token file goes to `tokenPath`.
std::unique_ptr<LumoraAuth> SignInToLumoraFake(FakeService& fake, const std::string& tokenPath);
