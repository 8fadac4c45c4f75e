#pragma once
// Tests of the Google Drive driver against tests/fakes/drive_fake.py, on the fake clock.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drive_sign_in.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_drive_oauth.h"
#include "sleep_recorder.h"
#include "temp_dir.h"

class DriveTest : public ::testing::Test {
  protected:
    static constexpr const char* kClientId = DriveFakeClient::kClientId;
    static constexpr const char* kSecret = DriveFakeClient::kSecret;
    static constexpr const char* kRedirect = DriveFakeClient::kRedirect;
    static constexpr time_t kNow = 1750000000;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // services.json with the "googledrive" record pointing at the fake; an empty secret is
    // left out.
    std::string ServicesJson(const std::string& secret = kSecret) const;
    static std::string CurrentUser();
    std::string IssueCode();
    // A credential signed in through the fake's code flow, its token file at strTokenPath.
    std::unique_ptr<GoogleDriveOauth> SignIn();
    // A signed-in credential and a driver on it.
    void Connect();

    // The fake's controls.
    Json Create(const std::string& ruleJson);
    std::string CreateFolder(const std::string& name, const std::string& parent = "root");
    void SetAccount(const std::string& ruleJson);
    void SetPaging(const std::string& ruleJson);
    // Requests to the Drive API's routes (not sign-in) logged since the last clear.
    std::vector<std::string> DriveRequests();
    std::string RootId();
    // The start page token that the change feed would begin from now.
    std::string StartToken();

    // The logged requests (control requests aside) of one method, oldest first.
    std::vector<Json> RequestsOf(const std::string& method);
    // A request header of a logged request, "" when it was not sent.
    static std::string Header(const Json& request, const std::string& name);
    // The fake's content of an item: {"size", "md5"}.
    Json Content(const std::string& id);
    // Names of the files in the driver's working folder.
    std::vector<std::string> WorkFiles();

    // Every wait of the driver in whole seconds, from now on. A wait is made of steps of at
    // most a second, so the steps taken between two requests of the fake count as one.
    void RecordSleeps() { sleeps.Start(clock, *fake); }
    std::vector<long> Sleeps() const { return sleeps.Waits(); }

    static std::unique_ptr<FakeService> fake;
    TestAppDir app;
    TempDir dir;
    std::string strTokenPath;
    FakeClock clock{kNow};
    std::unique_ptr<GoogleDriveOauth> upOauth;
    std::unique_ptr<GoogleDrive> upDrive;
    SleepRecorder sleeps;
};
