#pragma once
// The driver's tests on the Dropbox fake: a credential signed in through the fake's code
// flow, a driver on it, and the error a call raises as text.

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "dropbox/dropbox.h"
#include "dropbox/dropbox_oauth.h"
#include "dropbox_fixture.h"

class DropboxDriverTest : public DropboxTest {
  protected:
    std::unique_ptr<DropboxOauth> SignIn(const std::string& accessType = "offline") {
        auto oauth = std::make_unique<DropboxOauth>(CurrentUser(), strTokenPath);
        oauth->Login(IssueCode(accessType));
        return oauth;
    }

    void Connect(const std::string& accessType = "offline") {
        upOauth = SignIn(accessType);
        upDrive = std::make_unique<Dropbox>(*upOauth, dir.Path());
        fake->ClearRequests();
    }

    // "AuthFailed: ", "InvalidRoot: ", "HttpException: ", "system_error <code>: ",
    // "runtime_error: " and the text, or "no error".
    static std::string ErrorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const AuthFailed& error) {
            return std::string("AuthFailed: ") + error.what();
        } catch (const Dropbox::InvalidRoot& error) {
            return std::string("InvalidRoot: ") + error.what();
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

    std::unique_ptr<DropboxOauth> upOauth;
    std::unique_ptr<Dropbox> upDrive;
};
