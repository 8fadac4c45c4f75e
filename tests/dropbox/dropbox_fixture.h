#pragma once
// Tests against tests/fakes/dropbox_fake.py on the fake clock. The fake starts once per test
// program and is reset before every test, its clock held at the test's own; the driver's
// suites derive from this fixture and add the credential and the driver.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "dropbox_sign_in.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "temp_dir.h"

class DropboxTest : public ::testing::Test {
  protected:
    static constexpr const char* kClientId = DropboxFakeClient::kClientId;
    static constexpr const char* kSecret = DropboxFakeClient::kSecret;
    static constexpr const char* kRedirect = DropboxFakeClient::kRedirect;
    // The test's time, which the fake's clock is held at too.
    static constexpr time_t kNow = 1750000000;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // services.json with the "dropbox" record pointing at the fake; an empty id or secret
    // is left out.
    std::string ServicesJson(const std::string& secret = kSecret,
                             const std::string& clientId = kClientId) const;
    static std::string CurrentUser();
    std::string IssueCode(const std::string& accessType = "offline");
    // An access token of the fake without the driver's credential class.
    std::string AccessToken();

    // Moves the test's clock and the fake's on together.
    void Advance(std::chrono::seconds duration);
    // Tokens: see dropbox/tokens. A lifetime of 0 leaves it as it is.
    void SetTokenLifetime(int seconds);
    void IssueLongLivedTokens(bool longLived = true);
    void ExpireTokens();
    int Refreshes();

    // The account: see dropbox/account and dropbox/space.
    Json SetAccount(const std::string& ruleJson);
    // A team account whose home folder `homePath` lies in the team root `rootId`.
    Json SetTeam(const std::string& rootId, const std::string& homeId, const std::string& homePath);
    void SetSpace(const std::string& ruleJson);

    // The tree, as another client changes it; paths from the team root.
    Json CreateFile(const std::string& path, const std::string& content);
    Json CreateFolder(const std::string& path);
    // `count` files named `prefix` and a five-digit number.
    void CreateFiles(const std::string& prefix, int count);
    Json Edit(const std::string& path, const std::string& content);
    void Move(const std::string& from, const std::string& to);
    void Delete(const std::string& path);
    // The entry as a listing gives it, null when there is none.
    Json Entry(const std::string& path);

    // Pages of listings and change passes: see dropbox/paging. A size of 0 goes back to
    // the pages that "limit" asks for.
    void SetPaging(int pageSize, const std::vector<int>& emptyPages = {});
    void Lock(const std::string& path, bool locked = true);
    void ResetCursors();
    // A 429 with the service's body: see dropbox/throttle.
    void Throttle(const std::string& ruleJson);
    // A reply with the service's error body: see dropbox/fault.
    void Fault(const std::string& ruleJson);

    // One RPC request made without the driver: POST /2/<route> with `body` (none when
    // empty) of `contentType`; `token` empty sends no Authorization; `headers` are whole
    // lines such as "Dropbox-API-Path-Root: {...}".
    FakeService::Reply Rpc(const std::string& route, const std::string& body,
                           const std::string& token,
                           const std::string& contentType = "application/json",
                           const std::vector<std::string>& headers = {});
    // One content request made without the driver: POST /content/2/<route> with `arg` as
    // "Dropbox-API-Arg" (its bytes as they stand), `body` as
    // "application/octet-stream"; files/download goes as a GET without a body.
    FakeService::Reply Content(const std::string& route, const std::string& arg,
                               const std::string& body, const std::string& token,
                               const std::vector<std::string>& headers = {});
    // The content of a file without sending it: see dropbox/content.
    Json ContentOf(const std::string& path);
    // The largest body a content-upload request may carry; 0 goes back to 150 MiB.
    void SetRequestLimit(long bytes);
    // The upload sessions, oldest first; `expire` ends them all first.
    Json Sessions(bool expire = false);
    // The next request to /content/2/<route> (after `skip` others) is served and kept, but
    // its reply never arrives whole.
    void DropReply(const std::string& route = "files/upload_session/append_v2", int skip = 0);
    // Requests to the API routes (not sign-in) logged since the last clear, as
    // "POST /2/<route> <body>".
    std::vector<std::string> ApiRequests();
    // The logged requests to one path, oldest first.
    std::vector<Json> RequestsTo(const std::string& path);
    // A request header of a logged request, "" when it was not sent.
    static std::string Header(const Json& request, const std::string& name);

    static std::unique_ptr<FakeService> fake;
    TestAppDir app;
    TempDir dir;
    std::string strTokenPath;
    FakeClock clock{kNow};
};
