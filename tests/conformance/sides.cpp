#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "fake_service.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_drive_oauth.h"
#include "memory_file_system.h"
#include "net/file_media.h"
#include "storage/local_fs.h"
#include "storage_sides.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr const char* kClientId = "123456789012-conformanceclient.apps.example";
constexpr const char* kSecret = "conformance-secret";
constexpr const char* kRedirect = "https://nas.example/landing.php";

// One fake for the whole run; each side starts it afresh with a reset.
FakeService& DriveFake() {
    static FakeService fake("drive_fake.py",
                            {"--client-id", kClientId, "--client-secret", kSecret});
    return fake;
}

}  // namespace

MemorySide::MemorySide() : upFs(std::make_unique<MemoryFileSystem>()) {}
MemorySide::~MemorySide() = default;

FileSystem& MemorySide::Fs() {
    return *upFs;
}

std::string MemorySide::Fetch(const std::string& id) {
    File_Media media(scratch / "fetched", File_Media::Write);
    upFs->GetFile(media, id);
    media.CloseFile();
    return ReadFile(media.GetFilePath());
}

LocalSide::LocalSide() : upFs(std::make_unique<LocalFS>(root.Path())) {
    bCursorFeed = false;
}
LocalSide::~LocalSide() = default;

FileSystem& LocalSide::Fs() {
    return *upFs;
}

std::string LocalSide::Fetch(const std::string& id) {
    File_Media media;
    upFs->GetFile(media, id);
    std::string content;
    char buffer[65536];
    while (size_t count = File_Media::Upload_Callback(buffer, 1, sizeof(buffer), &media)) {
        content.append(buffer, count);
    }
    return content;
}

DriveSide::DriveSide() {
    bDuplicateNames = true;
    bMissingParentIsCode2 = false;
    FakeService& fake = DriveFake();
    fake.Control("drive/reset");
    fake.ClearFaults();
    app.WritePlatformJson("{}");
    Json endpoints;
    endpoints.AddObject("oauth", Json(fake.Url("/o/oauth2/v2/auth")));
    endpoints.AddObject("token", Json(fake.Url("/o/oauth2/token")));
    endpoints.AddObject("revoke", Json(fake.Url("/o/oauth2/revoke")));
    endpoints.AddObject("api", Json(fake.Url("/drive/v3/")));
    endpoints.AddObject("upload", Json(fake.Url("/upload/drive/v3/files")));
    Json service;
    service.AddObject("client_id", Json(kClientId));
    service.AddObject("client_secret", Json(kSecret));
    service.AddObject("redirect_url", Json(kRedirect));
    service.AddObject("endpoints", endpoints);
    Json services;
    services.AddObject("googledrive", service);
    services.ToFile(app.EtcPath() + "/services.json");

    passwd* user = getpwuid(geteuid());
    upOauth =
        std::make_unique<GoogleDriveOauth>(user ? user->pw_name : "root", scratch / "login.oauth");
    const std::string code =
        fake.Control("oauth/code", std::string(R"({"redirect_uri": ")") + kRedirect + "\"}")
            .Get("code")
            .ToString();
    upOauth->Login(code);
    upFs = std::make_unique<GoogleDrive>(*upOauth, work.Path(), false);
}

DriveSide::~DriveSide() {
    upFs.reset();
    upOauth.reset();
}

FileSystem& DriveSide::Fs() {
    return *upFs;
}

std::string DriveSide::Fetch(const std::string& id) {
    File_Media media;
    upFs->GetFile(media, id);
    return ReadFile(media.GetFilePath());
}

void DriveSide::UseSmallPages() {
    DriveFake().Control("drive/paging", R"({"page_size": 7})");
}
