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
#include "error_text.h"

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

    // What `call` raised, as ErrorText words it, and "InvalidRoot: " and the text for a team
    // root the service no longer serves.
    static std::string ErrorOf(const std::function<void()>& call) {
        std::string invalidRoot;
        const std::string text = ErrorText([&] {
            try {
                call();
            } catch (const Dropbox::InvalidRoot& error) {
                invalidRoot = error.what();
            }
        });
        return invalidRoot.empty() ? text : "InvalidRoot: " + invalidRoot;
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
