#pragma once
// The driver's tests on the Baidu Netdisk fake: a credential signed in through the fake's
// code flow, a driver on it, and the error a call raises as text.

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "baidu/baidu_drive.h"
#include "baidu/baidu_oauth.h"
#include "baidu_fixture.h"
#include "error_text.h"
#include "net/http_client.h"

class BaiduDriverTest : public BaiduTest {
  protected:
    std::unique_ptr<BaiduOauth> SignIn() {
        auto oauth = std::make_unique<BaiduOauth>(CurrentUser(), strTokenPath);
        oauth->Login(IssueCode());
        return oauth;
    }

    void Connect() {
        upOauth = SignIn();
        upDrive = std::make_unique<BaiduDrive>(*upOauth, dir.Path());
        fake->ClearRequests();
    }

    // What `call` raised, as ErrorText words it.
    static std::string ErrorOf(const std::function<void()>& call) { return ErrorText(call); }

    // Every entry of a listing, read as the sync engine reads it.
    static std::vector<std::string> ReadAll(FileList& list) {
        std::vector<std::string> ids;
        while (list.HasMore()) {
            while (list.HasNext()) ids.push_back(list.Next()->GetID());
        }
        return ids;
    }

    std::unique_ptr<BaiduOauth> upOauth;
    std::unique_ptr<BaiduDrive> upDrive;
};
