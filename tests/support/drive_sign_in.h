#pragma once
// A Google Drive credential signed in against tests/fakes/drive_fake.py, for the suites
// and benchmarks that need a driver but do not test the sign-in itself.

#include <memory>
#include <string>

#include "fake_service.h"

class GoogleDriveOauth;

struct DriveFakeClient {
    static constexpr const char* kClientId = "123456789012-drivefakeclient.apps.example";
    static constexpr const char* kSecret = "fake-Secret_with+&=chars";
    static constexpr const char* kRedirect = "https://nas.example/landing.php";
};

// services.json with the "googledrive" record pointing at `fake`; an empty secret is left
// out.
std::string DriveServicesJson(const FakeService& fake,
                              const std::string& secret = DriveFakeClient::kSecret);
// Starts a Drive fake that knows the client above.
std::unique_ptr<FakeService> StartDriveFake();
// An authorisation code of the fake for the client above, as its redirect would carry it.
std::string DriveFakeCode(FakeService& fake);
// Writes services.json into `etcFolder` and signs in through the fake's code flow, the
// token file at `tokenPath`.
std::unique_ptr<GoogleDriveOauth> SignInToDriveFake(FakeService& fake, const std::string& etcFolder,
                                                    const std::string& tokenPath);
