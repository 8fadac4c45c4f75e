#include "drive_sign_in.h"

#include <pwd.h>
#include <unistd.h>

#include "base/json.h"
#include "googledrive/google_drive_oauth.h"

std::string DriveServicesJson(const FakeService& fake, const std::string& secret) {
    Json service;
    service.AddObject("client_id", Json(DriveFakeClient::kClientId));
    if (!secret.empty()) service.AddObject("client_secret", Json(secret));
    service.AddObject("redirect_url", Json(DriveFakeClient::kRedirect));
    Json endpoints;
    endpoints.AddObject("oauth", Json(fake.Url("/o/oauth2/v2/auth")));
    endpoints.AddObject("token", Json(fake.Url("/o/oauth2/token")));
    endpoints.AddObject("revoke", Json(fake.Url("/o/oauth2/revoke")));
    endpoints.AddObject("api", Json(fake.Url("/drive/v3/")));
    endpoints.AddObject("upload", Json(fake.Url("/upload/drive/v3/files")));
    service.AddObject("endpoints", endpoints);
    Json root;
    root.AddObject("googledrive", service);
    return root.ToJsonString(true);
}

std::unique_ptr<FakeService> StartDriveFake() {
    return std::make_unique<FakeService>(
        "drive_fake.py", std::vector<std::string>{"--client-id", DriveFakeClient::kClientId,
                                                  "--client-secret", DriveFakeClient::kSecret});
}

std::string DriveFakeCode(FakeService& fake) {
    return fake
        .Control("oauth/code",
                 std::string(R"({"redirect_uri": ")") + DriveFakeClient::kRedirect + "\"}")
        .Get("code")
        .ToString();
}

std::unique_ptr<GoogleDriveOauth> SignInToDriveFake(FakeService& fake, const std::string& etcFolder,
                                                    const std::string& tokenPath) {
    Json::ParseString(DriveServicesJson(fake)).ToFile(etcFolder + "/services.json");
    passwd* user = getpwuid(geteuid());
    auto oauth = std::make_unique<GoogleDriveOauth>(user ? user->pw_name : "root", tokenPath);
    oauth->Login(DriveFakeCode(fake));
    return oauth;
}
