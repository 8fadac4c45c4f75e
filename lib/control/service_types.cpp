#include "control/service_types.h"

#include "baidu/baidu_drive.h"
#include "baidu/baidu_oauth.h"
#include "base/log.h"
#include "base/throw.h"
#include "dropbox/dropbox.h"
#include "dropbox/dropbox_oauth.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_drive_oauth.h"
#include "lumora/lumora.h"
#include "lumora/lumora_auth.h"
#include "onedrive/onedrive.h"
#include "onedrive/onedrive_oauth.h"
#include "yandex/yandex.h"
#include "yandex/yandex_oauth.h"

namespace {

std::unique_ptr<OAuth> MakeGoogleDriveOauth(std::string user, std::string path) {
    return std::make_unique<GoogleDriveOauth>(std::move(user), std::move(path));
}

std::unique_ptr<FileSystem> MakeGoogleDrive(OAuth& oauth, std::string workDir, int workDirFD) {
    // The row's type string is the only guarantee of the credential's class.
    return std::make_unique<GoogleDrive>(static_cast<GoogleDriveOauth&>(oauth), std::move(workDir),
                                         false, workDirFD);
}

std::unique_ptr<OAuth> MakeOneDriveOauth(std::string user, std::string path) {
    return std::make_unique<OneDriveOauth>(std::move(user), std::move(path));
}

std::unique_ptr<FileSystem> MakeOneDrive(OAuth& oauth, std::string workDir, int workDirFD) {
    return std::make_unique<OneDrive>(static_cast<OneDriveOauth&>(oauth), std::move(workDir),
                                      workDirFD);
}

std::unique_ptr<OAuth> MakeDropboxOauth(std::string user, std::string path) {
    return std::make_unique<DropboxOauth>(std::move(user), std::move(path));
}

std::unique_ptr<FileSystem> MakeDropbox(OAuth& oauth, std::string workDir, int workDirFD) {
    return std::make_unique<Dropbox>(static_cast<DropboxOauth&>(oauth), std::move(workDir),
                                     workDirFD);
}

std::unique_ptr<OAuth> MakeBaiduOauth(std::string user, std::string path) {
    return std::make_unique<BaiduOauth>(std::move(user), std::move(path));
}

std::unique_ptr<FileSystem> MakeBaiduDrive(OAuth& oauth, std::string workDir, int workDirFD) {
    return std::make_unique<BaiduDrive>(static_cast<BaiduOauth&>(oauth), std::move(workDir),
                                        workDirFD);
}

std::unique_ptr<OAuth> MakeYandexOauth(std::string user, std::string path) {
    return std::make_unique<YandexOauth>(std::move(user), std::move(path));
}

std::unique_ptr<FileSystem> MakeYandex(OAuth& oauth, std::string workDir, int workDirFD) {
    return std::make_unique<Yandex>(static_cast<YandexOauth&>(oauth), std::move(workDir),
                                    workDirFD);
}

std::unique_ptr<OAuth> MakeLumoraAuth(std::string user, std::string path) {
    return std::make_unique<LumoraAuth>(std::move(user), std::move(path));
}

std::unique_ptr<FileSystem> MakeLumora(OAuth& oauth, std::string workDir, int workDirFD) {
    return std::make_unique<Lumora>(static_cast<LumoraAuth&>(oauth), std::move(workDir), workDirFD);
}

// Each other service joins with its driver.
const ServiceTypeRow kServiceTypes[] = {
    {GoogleDriveOauth::kServiceType, MakeGoogleDriveOauth, MakeGoogleDrive, true},
    {OneDriveOauth::kServiceType, MakeOneDriveOauth, MakeOneDrive, true},
    {DropboxOauth::kServiceType, MakeDropboxOauth, MakeDropbox, true},
    {BaiduOauth::kServiceType, MakeBaiduOauth, MakeBaiduDrive, true},
    {YandexOauth::kServiceType, MakeYandexOauth, MakeYandex, true},
    // Signed in with the other device's account and password, not with a code.
    {LumoraAuth::kServiceType, MakeLumoraAuth, MakeLumora, false},
};

}  // namespace

const ServiceTypeRow* FindServiceTypeRow(const std::string& type) {
    for (const ServiceTypeRow& row : kServiceTypes) {
        if (type == row.strType) return &row;
    }
    return nullptr;
}

const ServiceTypeRow& GetServiceTypeRow(const std::string& type) {
    if (const ServiceTypeRow* row = FindServiceTypeRow(type)) return *row;
    LogPrintf("strServiceType '%s' notsupport\n", type.c_str());
    THROW_RUNTIME_ERROR("not support service type\n");
}
