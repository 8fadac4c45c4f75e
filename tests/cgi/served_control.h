#pragma once
// tarnwell.cgi behind the test web server for the test user of the control tests, whose
// connections' daemons are the stand-in program that start-stop-daemon starts (see
// tests/control/control_fixture.h). Runs as root only, as those tests do.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../control/control_fixture.h"
#include "support/web_server.h"

class ServedControl : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server = std::make_unique<WebServer>(CGI_PROGRAM, app.Path(),
                                             std::map<std::string, std::string>{{strUser, "pw"}});
    }

    using Params = std::vector<std::pair<std::string, std::string>>;

    // The reply body of a POST of `params`, as the test user.
    std::string Ask(const Params& params) {
        auto reply = server->Post(server->AuthPath(), WebServer::Form(params), strUser);
        EXPECT_EQ(reply.iStatus, 200) << server->ProgramLog();
        return reply.strBody;
    }

    // The reply of Error_Response for system error 22 raised with `detail`'s message.
    static std::string Invalid(const std::string& detail) {
        return "{ \"success\": false, \"detail_msg\": \"" + detail +
               ": Invalid argument\", \"error_code\": 5401, \"error_msg\": \"Invalid argument\" }";
    }
    // The reply to a failure answered with 5401 and the system text `message`.
    static std::string Failure5401(const std::string& detail,
                                   const std::string& message = "Invalid argument") {
        return "{ \"success\": false, \"detail_msg\": \"" + detail +
               "\", \"error_code\": 5401, \"error_msg\": \"" + message + "\" }";
    }
    static constexpr const char* kMissingFile =
        "{ \"success\": false, \"detail_msg\": \"No such file or directory\", \"error_code\": "
        "5028, \"error_msg\": \"Authentication file is not found. User is not login!\" }";
    static constexpr const char* kSuccess = "{ \"success\": true }";

    std::unique_ptr<WebServer> server;
};
