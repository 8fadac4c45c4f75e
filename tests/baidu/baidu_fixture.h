#pragma once
// Tests against tests/fakes/baidu_fake.py on the fake clock. The fake starts once per test
// program and is reset before every test, its clock held at the test's own; the driver's
// suites derive from this fixture and add the credential and the driver.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "baidu_sign_in.h"
#include "base/json.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "temp_dir.h"

class BaiduTest : public ::testing::Test {
  protected:
    static constexpr const char* kClientId = BaiduFakeClient::kClientId;
    static constexpr const char* kSecret = BaiduFakeClient::kSecret;
    static constexpr const char* kRedirect = BaiduFakeClient::kRedirect;
    // The test's time, which the fake's clock is held at too.
    static constexpr time_t kNow = 1750000000;
    // The paths of the service.
    static constexpr const char* kNas = "/rest/2.0/xpan/nas";
    static constexpr const char* kQuota = "/api/quota";
    static constexpr const char* kMultimedia = "/rest/2.0/xpan/multimedia";
    static constexpr const char* kFile = "/rest/2.0/xpan/file";
    static constexpr const char* kSuperfile = "/rest/2.0/pcs/superfile2";
    static constexpr const char* kToken = "/oauth/2.0/token";
    static constexpr const char* kRevoke = "/rest/2.0/passport/auth/revokeAuthorization";

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // services.json with the "baidu" record pointing at the fake; an empty id or secret is
    // left out.
    std::string ServicesJson(const std::string& secret = kSecret,
                             const std::string& clientId = kClientId) const;
    static std::string CurrentUser();
    std::string IssueCode();
    // An access token of the fake without the driver's credential class.
    std::string AccessToken();

    // Moves the test's clock and the fake's on together.
    void Advance(std::chrono::seconds duration);
    // From now on every sleep of the test's clock (the driver's waits) moves the fake's
    // clock to the test's time too, so that rates the fake counts see those waits.
    void FollowClock();
    // Sets the fake's clock to the test's.
    void SyncFakeClock();

    // Tokens: see baidu/tokens. "refreshes", "revocations", "access_tokens",
    // "refresh_tokens".
    Json Tokens();
    void SetTokenLifetime(int seconds);
    void ExpireTokens();
    int Refreshes();
    // What revokeAuthorization answers as "result" (a null Json leaves it out).
    void SetRevokeResult(const Json& result);

    // The account and quota: see baidu/account and baidu/quota.
    Json SetAccount(const std::string& ruleJson);
    void SetQuota(long long total, long long used);

    // The tree, as another client changes it. Times of 0 leave the fake's clock.
    Json CreateFile(const std::string& path, const std::string& content, long long localMtime = 0,
                    long long localCtime = 0);
    Json CreateFolder(const std::string& path);
    // `count` empty files named `prefix` and a five-digit number.
    void CreateFiles(const std::string& prefix, int count);
    void Delete(const std::string& path);
    // The entry as listall gives it, null when there is none.
    Json Entry(const std::string& path);

    // Pages of listings: see baidu/paging. A size of 0 goes back to the pages that "limit"
    // asks for.
    void SetPaging(int pageSize, const std::vector<int>& emptyPages = {}, bool stuck = false);
    // The rate that the fake holds `api` ("uinfo", "quota", "listall") to; calls of 0 lift it.
    void SetRate(const std::string& api, int calls, int windowSeconds);
    // Throttling replies to the next `times` calls of `api` (-1: every call).
    void Throttle(const std::string& api, int errnoValue = 31034, int times = 1,
                  const std::string& errmsg = "hit frequence limit");
    // Replies {"errno", "errmsg"} to the next `times` calls of `api`; an empty errmsg is
    // left out of the reply.
    void Fault(const std::string& api, int errnoValue, const std::string& errmsg = "",
               int times = 1, int status = 200);
    // Calls of `api` that reached the fake (refused ones included).
    int Calls(const std::string& api);
    // The search index lags behind the tree by `searches` answered searches and `seconds`
    // on the fake's clock; (0, 0) brings it in step at once.
    void SetSearchLag(int searches, int seconds = 0);
    // {"size", "md5" (of the stored content), "fs_id"} of a file, null when there is none.
    Json Content(const std::string& path);

    // One GET to the fake without the driver: `path` with the query `params` (URL-encoded
    // here) and "access_token" when `token` is not empty.
    FakeService::Reply Get(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& params,
                           const std::string& token);
    // The logged requests to one path, oldest first.
    std::vector<Json> RequestsTo(const std::string& path);
    // A decoded query parameter of a logged request; `found` tells whether it was sent.
    static std::string Query(const Json& request, const std::string& name, bool* found = nullptr);

    static std::unique_ptr<FakeService> fake;
    TestAppDir app;
    TempDir dir;
    std::string strTokenPath;
    FakeClock clock{kNow};
};
