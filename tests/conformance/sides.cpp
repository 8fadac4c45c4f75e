#include <fstream>
#include <sstream>

#include "base/json.h"
#include "drive_sign_in.h"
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

// One fake for the whole run; each side starts it afresh with a reset.
FakeService& DriveFake() {
    static std::unique_ptr<FakeService> fake = StartDriveFake();
    return *fake;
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
    upOauth = SignInToDriveFake(fake, app.EtcPath(), scratch / "login.oauth");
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
