#pragma once
// The client that tests/fakes/dropbox_fake.py knows, and sign-in steps against it that need
// no credential class: the suites and benchmarks of the Dropbox driver build on these.

#include <memory>
#include <string>

#include "fake_service.h"

struct DropboxFakeClient {
    // The forms of an app registration: a 15-character app key and app secret.
    static constexpr const char* kClientId = "q3x9fz2k7w1mdv4";
    static constexpr const char* kSecret = "h8Jp2nQe5rTw0yL";
    static constexpr const char* kRedirect = "https://nas.example/tarnwell.php";
};

// services.json with the "dropbox" record pointing at `fake` ("oauth", "token", "api" as
// the full ".../2/" address, "content" as the fake's ".../content/2/"); an empty id or
// secret is left out.
std::string DropboxServicesJson(const FakeService& fake,
                                const std::string& secret = DropboxFakeClient::kSecret,
                                const std::string& clientId = DropboxFakeClient::kClientId);
// Starts a Dropbox fake that knows the client above.
std::unique_ptr<FakeService> StartDropboxFake();
// An authorisation code of the fake for the client above, as its redirect would carry it
// after an authorisation that asked `accessType` ("offline", "online" or "legacy").
std::string DropboxFakeCode(FakeService& fake, const std::string& accessType = "offline");
// The token endpoint's reply to a code of `accessType`, without the driver's credential
// class, for tests of the fake itself.
std::string DropboxFakeTokenReply(FakeService& fake, const std::string& accessType = "offline");
// An access token from such a reply.
std::string DropboxFakeAccessToken(FakeService& fake);
