#pragma once
// A OneDrive credential signed in against tests/fakes/onedrive_fake.py, for the suites and
// benchmarks that need a driver but do not test the sign-in itself.

#include <memory>
#include <string>

#include "fake_service.h"

class OneDriveOauth;

struct OneDriveFakeClient {
    // The forms of a registration with the identity platform: a GUID and 23 letters and
    // digits.
    static constexpr const char* kClientId = "5c0e7a3b-9d24-4f61-a8b2-3e71c0d94f18";
    static constexpr const char* kSecret = "Fk7q2Wm9Rt4Xy8Lp3Nb6Vc1";
    static constexpr const char* kRedirect = "https://nas.example/tarnwell.php";
    // The scopes the sign-in asks for, as the authorisation request carries them.
    static constexpr const char* kScopes = "files.readwrite.all offline_access User.Read";
};

// services.json with the "onedrive" record pointing at `fake`; an empty id or secret is
// left out.
std::string OneDriveServicesJson(const FakeService& fake,
                                 const std::string& secret = OneDriveFakeClient::kSecret,
                                 const std::string& clientId = OneDriveFakeClient::kClientId);
// Starts a OneDrive fake that knows the client above.
std::unique_ptr<FakeService> StartOneDriveFake();
// An authorisation code of the fake for the client above, as its redirect would carry it.
std::string OneDriveFakeCode(FakeService& fake);
// An access token for the client above straight from the fake's token endpoint, for tests
// of the fake itself.
std::string OneDriveFakeAccessToken(FakeService& fake);
// Writes services.json into `etcFolder` and signs in through the fake's code flow, the
// token file at `tokenPath`.
std::unique_ptr<OneDriveOauth> SignInToOneDriveFake(FakeService& fake, const std::string& etcFolder,
                                                    const std::string& tokenPath);
