#pragma once
// Tests of the OneDrive driver against tests/fakes/onedrive_fake.py, on the fake clock. The
// fake starts once per test program and is reset before every test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "onedrive/onedrive.h"
#include "onedrive/onedrive_oauth.h"
#include "onedrive_sign_in.h"
#include "sleep_recorder.h"
#include "temp_dir.h"

class OneDriveTest : public ::testing::Test {
  protected:
    static constexpr const char* kClientId = OneDriveFakeClient::kClientId;
    static constexpr const char* kSecret = OneDriveFakeClient::kSecret;
    static constexpr const char* kRedirect = OneDriveFakeClient::kRedirect;
    // The test's time, which the fake's clock is held at too.
    static constexpr time_t kNow = 1750000000;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // services.json with the "onedrive" record pointing at the fake; an empty id or secret
    // is left out.
    std::string ServicesJson(const std::string& secret = kSecret,
                             const std::string& clientId = kClientId) const;
    static std::string CurrentUser();
    std::string IssueCode();
    // An access token of the fake without the driver's credential class.
    std::string AccessToken();
    // A credential signed in through the fake's code flow, its token file at strTokenPath.
    std::unique_ptr<OneDriveOauth> SignIn();
    // A signed-in credential and a driver on it.
    void Connect();

    // The fake's controls.
    Json Create(const std::string& ruleJson);
    std::string CreateFolder(const std::string& name, const std::string& parent = "root");
    std::string CreateFile(const std::string& name, const std::string& content,
                           const std::string& parent = "root");
    // The fake's driveItem of an item; null when the item is gone.
    Json Item(const std::string& id);
    std::string RootId();
    void SetAccount(const std::string& ruleJson);
    void SetDrive(const std::string& ruleJson);
    void SetDriveType(const std::string& type);
    // Throttled replies: see onedrive/throttle in the fake.
    void Throttle(const std::string& ruleJson);
    // A failure with the service's error body: see onedrive/fault in the fake.
    void Fault(const std::string& ruleJson);
    // The fake's clock: held at `epoch` from now on.
    void SetFakeNow(time_t epoch);
    // Pages of children and of the delta feed: see onedrive/paging in the fake. A size of 0
    // goes back to the pages that "$top" asks for.
    void SetPaging(int pageSize, const std::vector<int>& emptyPages = {});
    // The delta feed: see onedrive/delta ("expire", "repeat"); the reply holds the
    // "deltaLink" of the present state.
    Json DeltaControl(const std::string& ruleJson = "{}");
    // Upload sessions: see onedrive/upload ("final_status", "conflict_code",
    // "keep_file_system_info", "expire"); the reply lists the open sessions.
    Json UploadControl(const std::string& ruleJson = "{}");
    // Versions: see onedrive/versions ("patch_adds_version", "id").
    Json VersionsControl(const std::string& ruleJson);
    // Size and lower-case SHA-1 of a file's content as the fake holds it.
    Json Content(const std::string& id);

    // Requests to the Graph routes (not sign-in) logged since the last clear, as
    // "METHOD target".
    std::vector<std::string> GraphRequests();
    // The logged requests (control requests aside) of one method, oldest first.
    std::vector<Json> RequestsOf(const std::string& method);
    // A request header of a logged request, "" when it was not sent.
    static std::string Header(const Json& request, const std::string& name);

    // Every wait of the driver in whole seconds, from now on. A wait is made of steps of at
    // most a second, so the steps taken between two requests of the fake count as one.
    void RecordSleeps() { sleeps.Start(clock, *fake); }
    std::vector<long> Sleeps() const { return sleeps.Waits(); }

    static std::unique_ptr<FakeService> fake;
    TestAppDir app;
    TempDir dir;
    std::string strTokenPath;
    FakeClock clock{kNow};
    std::unique_ptr<OneDriveOauth> upOauth;
    std::unique_ptr<OneDrive> upDrive;
    SleepRecorder sleeps;
};
