#pragma once
// A world for the device-address manager's tests: an application folder whose platform
// settings trust the test CA, the device-address service's fake on HTTPS (signed by that CA)
// with its Digest password, services.json pointing at it, and devices started on demand.

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "fake_service.h"
#include "temp_dir.h"
#include "test_pki.h"

// The Digest password of the service fake; no log line or error text may show it.
inline constexpr char kDigestPassword[] = "dg-Pw-5b7e2c91f0a4";

FakeService::Listener TlsListener(const TestPki::KeyPair& pair,
                                  const std::string& bind = "127.0.0.1", int port = 0);
FakeService::Listener PlainListener(const std::string& bind = "127.0.0.1", int port = 0);

class NavixWorld {
  public:
    // The service's fake listens on `bind` (a numeric address).
    explicit NavixWorld(const TestPki& pki, const std::string& bind = "127.0.0.1");

    // services.json's "navix" record; an empty value leaves its key out.
    void WriteServices(const std::string& secret, const std::string& lookup,
                       const std::string& domain) const;
    std::string LookupUrl() const { return service.Url(); }

    // Changes the service's reply for `navix` (the controls of navix_service_fake.py, without
    // "navix"); returns the stored state.
    Json SetDevice(const std::string& navix, const std::string& change);
    // The paths the service was asked for, oldest first.
    std::vector<std::string> ServicePaths();

    // A device's web server answering the identity probe with `passport`; `more` are
    // further options of lumora_device_fake.py (its accounts, ...).
    static std::unique_ptr<FakeService> StartDevice(const FakeService::Listener& listener,
                                                    const std::string& passport,
                                                    const std::vector<std::string>& more = {});
    // The messages a device's identity probes carried, as the device decoded them.
    static std::vector<std::string> IdentifyMessages(FakeService& device);

    TestAppDir app;
    FakeService service;
};
