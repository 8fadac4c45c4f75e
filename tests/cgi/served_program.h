#pragma once
// tarnwell.cgi behind the test web server, for a device user with a temporary home folder
// (see UserHome). The served program accepts that user and "ghost", who is authenticated by
// the web server but is no user of the device.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/user_home.h"
#include "support/web_server.h"

class ServedProgram : public UserHome {
  protected:
    static constexpr const char* kWebGhost = "tarnwell-web-ghost";

    void SetUp() override {
        UserHome::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server = std::make_unique<WebServer>(
            CGI_PROGRAM, app.Path(),
            std::map<std::string, std::string>{{strUser, "pw-user"}, {kWebGhost, "pw-ghost"}});
    }

    using Params = std::vector<std::pair<std::string, std::string>>;

    // The reply body of a GET with `params` as the query, as `user` (none: the open URL).
    std::string Ask(const Params& params, const std::string& user) {
        const std::string path = user.empty() ? server->OpenPath() : server->AuthPath();
        auto reply = server->Get(path + "?" + WebServer::Form(params), user);
        EXPECT_EQ(reply.iStatus, 200) << server->ProgramLog();
        return reply.strBody;
    }
    std::string Ask(const Params& params) { return Ask(params, strUser); }

    std::unique_ptr<WebServer> server;
};
