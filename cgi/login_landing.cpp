// "login": the landing of a service's sign-in redirect. It runs without a web session: the
// state that the address carried names the web user and session it was made for, and is
// honoured once, within its time, and only while that session still lives.

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/throw.h"
#include "cgi/checks.h"
#include "cgi/params.h"
#include "cgi/reply_paths.h"
#include "cgi/signin_commands.h"
#include "cgi/signin_states.h"
#include "control/oauth_factory.h"
#include "platform/cgi.h"
#include "platform/login_log.h"

namespace {

constexpr const char* kSuccessPage =
    "<html><head><script language='javascript' type='text/javascript'> "
    "window.open('','_parent',''); window.close();</script></head></html>";
constexpr const char* kErrorPage =
    "<html><head><script language=\"JavaScript\" type=\"text/javascript\">var errMsg = "
    "%s;alert(\"Please try again later.\\n\"+errMsg);window.close();</script></head></html>";
constexpr const char* kNotRecognised = "Sign-in request not recognised or expired.";
// The longest line of the login record read whole, and the longest session id.
constexpr int kLineMax = 4095;
constexpr size_t kSessionMax = 127;

const char* RequiredLandingParam(const char* name, const char* message) {
    const char* value = Trevik_Cgi_Get_Param(name);
    if (!value) THROW_SYSTEM_ERROR_MSG(EINVAL, message);
    return value;
}

// The live web session whose id hashes to `sessionHash`, or "" when none does.
std::string LiveSession(const std::string& path, const std::string& sessionHash) {
    O_TEXT_FILE record;
    const int rc = record.Attach(path.c_str(), 0, kLineMax);
    if (rc < 0) THROW_SYSTEM_ERROR(-rc);
    std::string line;
    while (record.Read_Line(line)) {
        std::istringstream fields(line);
        std::string session;
        if (!(fields >> session) || session.size() > kSessionMax) continue;
        if (GetSHA1(session) == sessionHash) return session;
    }
    return "";
}

// The web user the state was made for, once the state is spent and its session found live.
std::string LandingUser(const std::string& id, const std::string& serviceType) {
    SigninState state;
    if (!Claim_Signin_State(id, serviceType, state)) {
        THROW_RUNTIME_ERROR(kNotRecognised);
    }
    const std::string path = Login_Log_Path();
    const std::string session = LiveSession(path, state.strSessionHash);
    if (session.empty()) THROW_RUNTIME_ERROR(kNotRecognised);
    O_LOGIN_LOG record;
    if (record.Attach(path.c_str(), 0, 256) != 0 || record.Check_Record(session.c_str()) != 0 ||
        state.strUser != record.Get_User()) {
        THROW_RUNTIME_ERROR(kNotRecognised);
    }
    return state.strUser;
}

// `user` is set once the state names the web user.
void SignIn(std::string& user) {
    Check_Params_Whole();
    const std::string id = RequiredLandingParam("id", "param id");
    const std::string serviceType = RequiredLandingParam("service_type", "param service_type");
    // A landing without a code (the user said no at the service) leaves the state unspent.
    const std::string code = RequiredLandingParam("code", "param code");
    user = LandingUser(id, serviceType);
    if (Is_FileSystems_ReadOnly()) THROW_SYSTEM_ERROR_MSG(EROFS, "Read-only file system");
    LoginOauth(user, serviceType, code);
}

}  // namespace

void Cgi_Login() {
    fputs("Content-Type: text/html\n\n", stdout);
    fflush(stdout);
    std::string user;
    try {
        SignIn(user);
        fputs(kSuccessPage, stdout);
    } catch (const std::exception& error) {
        // A JSON string: quoted, and with "/" escaped, so no text closes the script.
        printf(kErrorPage, Json(Failure_Text(error.what(), user)).ToJsonString(false).c_str());
    }
    fflush(stdout);
}
