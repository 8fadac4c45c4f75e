#pragma once
// The client that tests/fakes/yandex_fake.py knows, sign-in steps against it that need no
// credential class, and the fake's controls that the Yandex Disk suites drive: the suites
// and benchmarks of the Yandex Disk driver build on these.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "fake_service.h"

struct YandexFakeClient {
    // The forms of a Yandex OAuth application: 32 lower-case hexadecimal characters each.
    static constexpr const char* kClientId = "3f9c2a7e51b84d06a1c9e8f27b4d5a60";
    static constexpr const char* kSecret = "8d1e6b0f4a2c49e7b3f5a9d0c6e21b74";
    static constexpr const char* kRedirect = "https://nas.example/tarnwell.php";
};

// Where the fake serves what the driver reaches through addresses it was given, for
// faults with "path_prefix": the upload address (PUT), the "file" download address (which
// answers 302) and the content it redirects to (Range, 206).
struct YandexFakePaths {
    static constexpr const char* kUpload = "/upload-target/";
    static constexpr const char* kDownload = "/disk-download/";
    static constexpr const char* kContent = "/content/";
};

// services.json with the "yandex" record pointing at `fake`: "oauth", "token", "info" and
// "revoke" the full addresses of "/authorize", "/token", "/info" and "/revoke_token", "api"
// the full ".../v1/disk" address (no trailing "/": the driver appends "/resources" and the
// like). An empty id or secret is left out.
std::string YandexServicesJson(const FakeService& fake,
                               const std::string& secret = YandexFakeClient::kSecret,
                               const std::string& clientId = YandexFakeClient::kClientId);
// Starts a Yandex fake that knows the client above.
std::unique_ptr<FakeService> StartYandexFake();
// An authorisation code of the fake for the client above, as its redirect would carry it.
std::string YandexFakeCode(FakeService& fake);
// The token endpoint's reply to a fresh code, without the driver's credential class.
std::string YandexFakeTokenReply(FakeService& fake);
// An access token from such a reply.
std::string YandexFakeAccessToken(FakeService& fake);

// The fake's controls (see the head of yandex_fake.py). Each raises std::runtime_error when
// the fake refuses the control.

// A file at `path` (a "/a/b" path; missing folders are made) holding `content`, as another
// client adds it; an existing file gets the new content and a new revision. Answers the
// resource as the service gives it.
Json YandexFakeCreateFile(FakeService& fake, const std::string& path, const std::string& content,
                          std::optional<int64_t> modified = std::nullopt);
// A file of `size` seeded random bytes (the content is built in the fake, not sent).
Json YandexFakeCreateSizedFile(FakeService& fake, const std::string& path, int64_t size,
                               int seed = 0);
// A folder at `path` with its missing parents.
Json YandexFakeCreateFolder(FakeService& fake, const std::string& path);
// `count` files named `prefix` followed by a five-digit number from 00000, each holding
// `content`.
void YandexFakeCreateMany(FakeService& fake, const std::string& prefix, int count,
                          const std::string& content = "x");
// Removes `path` and all below it for good, as another client does.
void YandexFakeDelete(FakeService& fake, const std::string& path);
// The resource at `path` with every member, or a null Json when there is none.
Json YandexFakeEntry(FakeService& fake, const std::string& path);
// Whether a resource exists at `path`.
bool YandexFakeExists(FakeService& fake, const std::string& path);
// The content of the file at `path` (files up to 64 KiB).
std::string YandexFakeContent(FakeService& fake, const std::string& path);
// The Trash: [{"path", "origin_path", "type", "size"}, ...].
Json YandexFakeTrash(FakeService& fake);

// Deletes (`deleteAsync`) and moves (`moveAsync`) answered 202 with an operation even for a
// file; each operation started from then on answers "in-progress" to `polls` polls, then
// `outcome` ("success" or "failed").
void YandexFakeOperations(FakeService& fake, bool deleteAsync, bool moveAsync, int polls,
                          const std::string& outcome = "success");
// The operations so far: {"<id>": {"kind", "status", "polls"}}.
Json YandexFakeOperationLog(FakeService& fake);
// The next `accepted` uploads are answered 202, each file then appearing only after
// `lookups` lookups of its path have answered 404.
void YandexFakeUploadDelay(FakeService& fake, int accepted, int lookups);
// Every Disk API request answers 403 "DiskUnsupportedUserAccountTypeError" while `refused`.
void YandexFakeRefuseAccount(FakeService& fake, bool refused = true);
// The Disk object's "total_space" and "used_space"; `maxFileSize` nullopt leaves
// "max_file_size" out of it (and lets uploads take any size).
void YandexFakeSpace(FakeService& fake, int64_t total, int64_t used,
                     std::optional<int64_t> maxFileSize);
// The login (and so the account id of a sign-in) that "/info" answers.
void YandexFakeLogin(FakeService& fake, const std::string& login);
// What "/revoke_token" answers from now on: "ok" or "unsupported_token_type" (400).
void YandexFakeRevokeAnswer(FakeService& fake, const std::string& answer);
// At most `pageSize` items in an "_embedded" page whatever "limit" asks; 0 lifts it.
void YandexFakePageSize(FakeService& fake, int pageSize);

// Through the core's fault table: the next `times` requests of `method` to `path` (a path of
// the fake, e.g. "/v1/disk/resources") answer `status` with the service's Error object named
// `error` and `description` as its text.
void YandexFakeError(FakeService& fake, const std::string& method, const std::string& path,
                     int status, const std::string& error, const std::string& description,
                     int times = 1);
// The next `times` requests of `method` to `path` answer 429 "TooManyRequestsError" with
// "Retry-After: <retryAfter>".
void YandexFakeThrottle(FakeService& fake, const std::string& method, const std::string& path,
                        int retryAfter, int times = 1);
