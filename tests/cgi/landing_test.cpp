// "login", the landing of the sign-in redirect, through the web server's open URL: only a
// fresh, unspent state of a live session of its user signs that user in.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>

#include "cgi/checks.h"
#include "cgi/signin_states.h"
#include "signin_fixture.h"
#include "support/fake_clock.h"

namespace {

constexpr const char* kHeaderless =
    "<html><head><script language='javascript' type='text/javascript'> "
    "window.open('','_parent',''); window.close();</script></head></html>";

class Landing : public SignInTest {
  protected:
    void SetUp() override {
        SignInTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        WriteLoginLog("other-session root\nsession-1 " + strUser + "\n");
    }

    std::string Code() { return DriveFakeCode(*fake); }
    // What the redirect page opens, without a web session.
    std::string Land(const Params& params) {
        Params all = {{"act", "login"}};
        all.insert(all.end(), params.begin(), params.end());
        return Ask(all, "");
    }
    std::string LandDrive(const std::string& state, const std::string& code) {
        return Land({{"service_type", "googledrive"}, {"id", state}, {"code", code}});
    }
    static std::string ErrorPage(const std::string& messageJson) {
        return "<html><head><script language=\"JavaScript\" type=\"text/javascript\">var errMsg "
               "= " +
               messageJson +
               ";alert(\"Please try again later.\\n\"+errMsg);window.close();</script></head>"
               "</html>";
    }
    static std::string NotRecognised() {
        return ErrorPage("\"Sign-in request not recognised or expired.\"");
    }
    bool PendingWritten() const { return std::filesystem::exists(PendingPath()); }
};

TEST_F(Landing, AFreshStateSignsItsUserInOnce) {
    const std::string state = DriveState("session-1");
    const std::string code = Code();
    EXPECT_EQ(LandDrive(state, code), kHeaderless);
    struct stat st;
    ASSERT_EQ(stat(PendingPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    const Json token = Json::ParseFromFile(PendingPath());
    EXPECT_EQ(token["service_type"].ToString(), "googledrive");
    EXPECT_EQ(token["account_id"].ToString(), "owner@example.com");

    // Spent: a replay with another code (the attacker's own account) writes nothing.
    ASSERT_EQ(unlink(PendingPath().c_str()), 0);
    EXPECT_EQ(LandDrive(state, Code()), NotRecognised());
    EXPECT_FALSE(PendingWritten());
    // The session's next address is a new one.
    EXPECT_NE(DriveState("session-1"), state);

    // The program never logs the state, the code or the session.
    const std::string log = server->ProgramLog();
    ASSERT_NE(log.find("Sign-in request not recognised"), std::string::npos) << "log captured";
    EXPECT_EQ(log.find(state), std::string::npos);
    EXPECT_EQ(log.find(code), std::string::npos);
    EXPECT_EQ(log.find("session-1"), std::string::npos);
}

TEST_F(Landing, AnythingButAFreshStateOfALiveSessionWritesNothing) {
    std::string expired;
    {
        FakeClock past(time(nullptr) - 601);
        expired = Issue_Signin_State(strUser, GetSHA1("session-1"), "googledrive");
    }
    const std::string forOneDrive = DriveState("session-1");
    const std::string goneSession = DriveState("session-gone");
    const std::string otherUser = DriveState("other-session");
    struct Case {
        const char* what;
        Params params;
        std::string page;
    };
    const Case cases[] = {
        {"no id", {{"service_type", "googledrive"}, {"code", "c"}}, "param id: Invalid argument"},
        {"no service type",
         {{"id", forOneDrive}, {"code", "c"}},
         "param service_type: Invalid argument"},
        {"unknown",
         {{"service_type", "googledrive"}, {"id", std::string(32, 'a')}, {"code", "c"}},
         ""},
        {"not an id", {{"service_type", "googledrive"}, {"id", "../login.log"}, {"code", "c"}}, ""},
        {"expired", {{"service_type", "googledrive"}, {"id", expired}, {"code", "c"}}, ""},
        {"another service's",
         {{"service_type", "onedrive"}, {"id", forOneDrive}, {"code", "c"}},
         ""},
        {"session gone", {{"service_type", "googledrive"}, {"id", goneSession}, {"code", "c"}}, ""},
        {"session of another user",
         {{"service_type", "googledrive"}, {"id", otherUser}, {"code", "c"}},
         ""},
    };
    for (const Case& c : cases) {
        const std::string page = Land(c.params);
        if (*c.page.c_str()) {
            EXPECT_EQ(page, ErrorPage("\"" + c.page + "\"")) << c.what;
        } else {
            EXPECT_EQ(page, NotRecognised()) << c.what;
        }
        EXPECT_FALSE(PendingWritten()) << c.what;
    }
}

// A landing that names another service is refused without spending the state, so the
// landing of the service it was made for still signs its user in.
TEST_F(Landing, ALandingOfAnotherServiceLeavesTheStateUsable) {
    const std::string state = DriveState("session-1");
    EXPECT_EQ(Land({{"service_type", "onedrive"}, {"id", state}, {"code", "c"}}), NotRecognised());
    EXPECT_FALSE(PendingWritten());
    EXPECT_EQ(LandDrive(state, Code()), kHeaderless) << server->ProgramLog();
    EXPECT_TRUE(PendingWritten());
}

// The web server refuses a NUL in the address, so the parameters come in a form body.
TEST_F(Landing, AStateCutAtANulIsRefusedAndNotSpent) {
    const std::string state = DriveState("session-1");
    const auto page =
        server->Post(server->OpenPath(),
                     "act=login&service_type=googledrive&code=" + Code() + "&id=" + state + "%00x");
    EXPECT_EQ(page.strBody, ErrorPage("\"id: Invalid argument\""));
    EXPECT_FALSE(PendingWritten());
    EXPECT_EQ(LandDrive(state, Code()), kHeaderless);
}

// The services' redirect comes to the web server's landing address: a state the landing does
// not know, or one without a code, gets the landing's own page, and the latter stays unspent.
TEST_F(Landing, TheLandingAddressHandsOnEveryState) {
    const std::string state = DriveState("session-1");
    std::string upper = state;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const std::string prefix = "/tarnwell/landing?state=service_type%3Dgoogledrive%26id%3D";
    auto page = server->Get(prefix + upper + "&code=c");
    EXPECT_EQ(page.iStatus, 200);
    EXPECT_EQ(page.strBody, NotRecognised());
    page = server->Get(prefix + state + "&error=access_denied");
    EXPECT_EQ(page.iStatus, 200);
    EXPECT_EQ(page.strBody, ErrorPage("\"param code: Invalid argument\""));
    EXPECT_FALSE(PendingWritten());
    page = server->Get(prefix + state + "&code=" + Code());
    EXPECT_EQ(page.strBody, kHeaderless) << server->ProgramLog();
    EXPECT_TRUE(PendingWritten());
}

TEST_F(Landing, FailuresOfTheSignInItselfShowTheErrorPage) {
    // A code the service does not know.
    std::string page = LandDrive(DriveState("session-1"), "not-a-code");
    const std::string start = ErrorPage("@").substr(0, ErrorPage("@").find('@'));
    EXPECT_EQ(page.rfind(start + "\"error: invalid_grant", 0), 0u) << page;
    EXPECT_FALSE(PendingWritten());

    // No code at all: the state is not spent, and a landing with one still signs in.
    const std::string unspent = DriveState("session-1");
    page = Land({{"service_type", "googledrive"}, {"id", unspent}});
    EXPECT_EQ(page, ErrorPage("\"param code: Invalid argument\""));
    EXPECT_FALSE(PendingWritten());
    EXPECT_EQ(LandDrive(unspent, Code()), kHeaderless) << server->ProgramLog();
    EXPECT_TRUE(PendingWritten());
    ASSERT_EQ(unlink(PendingPath().c_str()), 0);

    // A failure text that would close the page's script is printed escaped.
    fake->AddFault(R"({"path": "/o/oauth2/token", "status": 400, "body": )"
                   R"("{\"error\": \"invalid_grant\", \"error_description\": )"
                   R"(\"</script><script>alert(1)</script>\"}"})");
    page = LandDrive(DriveState("session-1"), Code());
    EXPECT_NE(page.find("<\\/script><script>alert(1)<\\/script>"), std::string::npos) << page;
    EXPECT_EQ(page.find("</script>"), page.rfind("</script>")) << "only the page's own";
    EXPECT_FALSE(PendingWritten());

    // A read-only volume: the read-only line, then the error page.
    app.WritePlatformJson(R"({"volume_readonly": true, "run_dir": ")" + RunDir() +
                          R"(", "home": {"users": {")" + strUser + R"(": ")" + strHome + R"("}}})");
    page = LandDrive(DriveState("session-1"), Code());
    EXPECT_EQ(page,
              "{ \"success\": false, \"error_code\": 5026, \"error_msg\": \"System is "
              "migrating\" }\n" +
                  ErrorPage("\"Read-only file system: Read-only file system\""));
    EXPECT_FALSE(PendingWritten());
}

}  // namespace
