#include "baidu/baidu_drive.h"

#include <fcntl.h>

#include <cerrno>

#include "baidu/baidu_file.h"
#include "base/clock.h"
#include "base/throw.h"

BaiduDrive::BaiduDrive(BaiduOauth& credential, std::string workFolder, int workFolderFD)
    : strApiBase(BaiduOauth::Api_Base_URL()),
      str_base_url(strApiBase + "/rest/2.0/xpan/file"),
      credential(credential),
      strWorkFolder(std::move(workFolder)) {
    if (workFolderFD >= 0) {
        workDirFD.fd = fcntl(workFolderFD, F_DUPFD_CLOEXEC, 0);
        if (workDirFD.fd < 0) THROW_SYSTEM_ERROR(errno);
    }
    UpdateUserinfo();
}

void BaiduDrive::Authorize(HttpClient& client, const std::string& token) {
    client.AddQueryString("access_token", token);
    client.SetTimeOut(kRequestTimeLimit);
}

// Account -------------------------------------------------------------------------------

HttpClient BaiduDrive::quota() {
    return Send("", [&](const std::string& token) {
        HttpClient client(strApiBase + "/api/quota");
        Authorize(client, token);
        client.Perform();
        return client;
    });
}

HttpClient BaiduDrive::uinfo() {
    return Send("", [&](const std::string& token) {
        HttpClient client(strApiBase + "/rest/2.0/xpan/nas");
        Authorize(client, token);
        client.AddQueryString("method", "uinfo");
        client.Perform();
        return client;
    });
}

void BaiduDrive::UpdateUserinfo() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    if (ClockTime() - i64UserInfoTime <= kUserInfoLifetime) return;
    HttpClient space = quota();
    Json quotaReply;
    try {
        quotaReply.Parse(space.GetStringResponse());
    } catch (const std::runtime_error&) {
        THROW_RUNTIME_ERROR("UpdateUserinfo: " + ParseErrorResponse(space));
    }
    if (quotaReply.Get("errno").ToInt() != 0) {
        THROW_RUNTIME_ERROR("UpdateUserinfo: " + ParseErrorResponse(quotaReply));
    }
    const int64_t total = quotaReply.Get("total").ToInt64();
    const int64_t used = quotaReply.Get("used").ToInt64();
    i64TotalSpace = total;
    i64UsedSpace = used;
    i64FreeSpace = total - used;
    HttpClient account = uinfo();
    Json user;
    try {
        user.Parse(account.GetStringResponse());
    } catch (const std::runtime_error&) {
        THROW_RUNTIME_ERROR("UpdateUserinfo: " + ParseErrorResponse(account));
    }
    if (user.Get("errno").ToInt() != 0) {
        THROW_RUNTIME_ERROR("UpdateUserinfo: " + ParseErrorResponse(user));
    }
    std::string name = user.Get("baidu_name").ToString();
    std::string uk = std::to_string(user.Get("uk").ToInt64());
    strUserName = std::move(name);
    strUK = std::move(uk);
    i64UserInfoTime = ClockTime();
}

int64_t BaiduDrive::GetTotalSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64TotalSpace;
}

int64_t BaiduDrive::GetFreeSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64FreeSpace;
}

int64_t BaiduDrive::GetUsedSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64UsedSpace;
}

std::string BaiduDrive::GetUserName() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return strUserName;
}

Json BaiduDrive::GetUserInfo() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    Json info;
    info.AddObject("user_name", Json(strUserName));
    info.AddObject("email", Json(strUK));
    info.AddObject("quota", Json(static_cast<long>(i64TotalSpace)));
    info.AddObject("normal", Json(static_cast<long>(i64UsedSpace)));
    info.AddObject("available", Json(static_cast<long>(i64FreeSpace)));
    return info;
}
