#pragma once
// A Lumora driver on the device fake: a registered direct connection over plain http, the
// driver's working folder, and the fake's request log read by act.

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "lumora/lumora.h"
#include "lumora/lumora_auth.h"
#include "lumora_fixture.h"
#include "platform/cgi.h"
#include "support/fake_service.h"

class LumoraDriverTest : public LumoraTest {
  protected:
    void SetUp() override {
        LumoraTest::SetUp();
        if (IsSkipped()) return;
        MakeOwnedDir(strHome + "/.tarnwell");
        MakeOwnedDir(ConnectionsDir());
        WriteTextFile(TokenPath(), kTokenFile);
        strWork = dir / "work";
        ASSERT_EQ(mkdir(strWork.c_str(), 0700), 0);
        fake = std::make_unique<FakeService>("lumora_device_fake.py");
        fake->Control("registrations",
                      R"({"account": "A", "client_id": "cid-secret-1", "task_id": "7"})");
        auth = std::make_unique<LumoraAuth>(strUser, TokenPath());
        auth->load_auth_file();
        auth->SetConnectionInfo("127.0.0.1", fake->Port(), false, true);
    }

    std::unique_ptr<Lumora> MakeDriver() { return std::make_unique<Lumora>(*auth, strWork); }

    // The fake's logged requests of `act` (faults' answers too), oldest first.
    std::vector<Json> Sent(const std::string& act) {
        std::vector<Json> found;
        Json requests = fake->Requests();
        for (int i = 0; i < requests.GetArraySize(); ++i) {
            if (Query(requests[i])["act"] == act) found.push_back(requests[i]);
        }
        return found;
    }

    // The decoded query parameters of a logged request.
    static std::map<std::string, std::string> Query(const Json& request) {
        std::map<std::string, std::string> sent;
        Cgi_Decode_Form(request.Get("query").ToString(), sent);
        return sent;
    }

    // `act` answers `body` (JSON text) with `status` for the next `times` requests (0: always).
    void Answer(const std::string& act, const std::string& body, int status = 200, int times = 0) {
        fake->Control("reply", R"({"act": ")" + act + R"(", "status": )" + std::to_string(status) +
                                   R"(, "times": )" + std::to_string(times) + R"(, "body": )" +
                                   body + "}");
    }

    std::string strWork;
    std::unique_ptr<FakeService> fake;
    std::unique_ptr<LumoraAuth> auth;
};
