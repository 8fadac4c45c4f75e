#pragma once
// The client that tests/fakes/baidu_fake.py knows, and sign-in steps against it that need
// no credential class: the suites and benchmarks of the Baidu Netdisk driver build on these.

#include <memory>
#include <string>

#include "fake_service.h"

struct BaiduFakeClient {
    // The forms of an open platform app: a 24-character API key and a 32-character secret.
    static constexpr const char* kClientId = "Qm7rT2xW9bK4nD8vF3hJ6pLs";
    static constexpr const char* kSecret = "c5N8wQ2eR7tY1uI4oP9aS3dF6gH0jK2l";
    static constexpr const char* kRedirect = "https://nas.example/tarnwell.php";
    static constexpr const char* kScopes = "basic,netdisk";
};

// services.json with the "baidu" record pointing at `fake`: "oauth" and "token" the full
// authorize and token addresses, "revoke" the full revocation address, "api" and "upload"
// the fake's base address (no trailing "/": the driver appends "/rest/2.0/..." and
// "/api/quota"). An empty id or secret is left out.
std::string BaiduServicesJson(const FakeService& fake,
                              const std::string& secret = BaiduFakeClient::kSecret,
                              const std::string& clientId = BaiduFakeClient::kClientId);
// Starts a Baidu fake that knows the client above.
std::unique_ptr<FakeService> StartBaiduFake();
// An authorisation code of the fake for the client above, as its redirect would carry it.
std::string BaiduFakeCode(FakeService& fake);
// The token endpoint's reply to a fresh code, without the driver's credential class.
std::string BaiduFakeTokenReply(FakeService& fake);
// An access token from such a reply.
std::string BaiduFakeAccessToken(FakeService& fake);
