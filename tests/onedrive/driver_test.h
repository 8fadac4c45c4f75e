#pragma once
// The driver's tests on the OneDrive fake: the fake's fixture, with the process-wide
// business flag put back after each test, and the error a call raises as text.

#include <functional>
#include <string>
#include <system_error>

#include "onedrive_fixture.h"

class OneDriveDriverTest : public OneDriveTest {
  protected:
    void TearDown() override {
        OneDriveTest::TearDown();
        OneDrive::ResetBusinessFlagForTests();
    }

    // "runtime_error: <text>", "system_error <code>: <text>", or "no error".
    static std::string ErrorOf(const std::function<void()>& call) {
        try {
            call();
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

    // The address of an item as the driver sends it.
    static std::string ItemTarget(const std::string& id) {
        return "/v1.0/me/drive/items/" + HttpClient::Encode(id);
    }
};
