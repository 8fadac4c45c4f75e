#pragma once
// Tests against tests/fakes/yandex_fake.py on the fake clock. The fake starts once per test
// program and is reset before every test; a test signs in through the fake's code flow and
// builds a driver on that credential.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "error_text.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "temp_dir.h"
#include "yandex/yandex.h"
#include "yandex/yandex_oauth.h"
#include "yandex_sign_in.h"

class YandexTest : public ::testing::Test {
  protected:
    // The test's time, which the fake's clock is held at too.
    static constexpr time_t kNow = 1750000000;
    static constexpr const char* kDisk = "/v1/disk/";
    static constexpr const char* kResources = "/v1/disk/resources";
    static constexpr const char* kUpload = "/v1/disk/resources/upload";
    static constexpr const char* kMove = "/v1/disk/resources/move";

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static std::string CurrentUser();
    // A credential signed in through the fake's code flow, its token file at strTokenPath.
    std::unique_ptr<YandexOauth> SignIn();
    // upOauth and upDrive signed in and built; the request log is emptied afterwards.
    void Connect();

    // The logged requests of `method` to `path`, oldest first.
    std::vector<Json> RequestsTo(const std::string& method, const std::string& path);
    // The logged requests whose path starts with `prefix`.
    std::vector<Json> RequestsUnder(const std::string& prefix) {
        return fake->RequestsUnder(prefix);
    }
    // A decoded query parameter of a logged request; `found` tells whether it was sent.
    static std::string Query(const Json& request, const std::string& name, bool* found = nullptr);
    static std::string Header(const Json& request, const std::string& name);

    // What `call` raised, as ErrorText words it.
    static std::string ErrorOf(const std::function<void()>& call) { return ErrorText(call); }
    // Every id of a listing, read as the sync engine reads it.
    static std::vector<std::string> ReadAll(FileList& list);
    // The files in the working folder, the token file and its lock aside.
    std::vector<std::string> WorkFiles();
    // A fault of the core's table, given as JSON.
    void Fault(const std::string& ruleJson) { fake->AddFault(ruleJson); }

    static std::unique_ptr<FakeService> fake;
    TestAppDir app;
    TempDir dir;
    TempDir tokens;
    std::string strTokenPath;
    FakeClock clock{kNow};
    std::unique_ptr<YandexOauth> upOauth;
    std::unique_ptr<Yandex> upDrive;
};
