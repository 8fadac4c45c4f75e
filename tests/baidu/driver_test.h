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

    // "AuthFailed: ", "HttpException: ", "system_error <code>: ", "runtime_error: " and the
    // text, or "no error".
    static std::string ErrorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const AuthFailed& error) {
            return std::string("AuthFailed: ") + error.what();
        } catch (const HttpException& error) {
            return std::string("HttpException: ") + error.what();
        } catch (const std::system_error& error) {
            // Without the system's words for the code, which the library appends.
            std::string text = error.what();
            const std::string suffix = ": " + error.code().message();
            if (text.size() >= suffix.size() &&
                text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
                text.resize(text.size() - suffix.size());
            }
            return "system_error " + std::to_string(error.code().value()) + ": " + text;
        } catch (const std::runtime_error& error) {
            return std::string("runtime_error: ") + error.what();
        }
        return "no error";
    }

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
