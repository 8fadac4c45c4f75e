// tarnwell.cgi: the web server runs it once per request; it performs exactly one command,
// chosen by the parameter "act", writes one reply on standard output and ends.

#include <cstdio>
#include <exception>
#include <string>

#include "cgi/acts.h"
#include "cgi/params.h"
#include "cgi/replies.h"
#include "platform/cgi.h"

namespace {

// Only the failure reply reaches the client: handlers print nothing before they succeed.
// `user` is the web user, empty before the session names one.
template <typename Work>
void Run_Guarded(Work work, const std::string& user) {
    try {
        work();
    } catch (const std::exception&) {
        fputs(Exception_Reply(std::current_exception(), user).c_str(), stdout);
    }
}

// The act the request names; a name that goes on past a NUL names none.
const CgiAct* Requested_Act() {
    if (Cgi_Param_Holds_Nul("act")) return nullptr;
    return Find_Act(Trevik_Cgi_Get_Param("act"));
}

}  // namespace

int main() {
    const CgiAct* act = Requested_Act();
    // The landing writes its own page, and so checks its parameters itself.
    if (act && act->bBeforeChecks) {
        Run_Guarded(act->handler, "");
        fflush(stdout);
        return 0;
    }

    Trevik_Cgi_Print_Content_Type_Header(0);
    fflush(stdout);
    if (Trevik_Cgi_Revive_Session(0) != 0) {
        fputs(kReplyNoSession, stdout);
        fflush(stdout);
        return 0;
    }
    const int kind = Trevik_Cgi_Get_User_Auth_Type();
    const std::string user = Trevik_Cgi_Get_User();
    if (Trevik_Is_Home_Share_Available_For_User(0, kind, user.c_str()) != 0) {
        fputs(kind == 0 ? kReplyHomeDisabled : kReplyDirectoryHome, stdout);
        fflush(stdout);
        return 0;
    }
    if (Cgi_Body_Over_Bound()) {
        // The body was never read, so what is left of the request names no act to judge.
        Run_Guarded(Check_Params_Whole, user);
    } else if (!Trevik_Cgi_Get_Param("act")) {
        fputs(kReplyNoAct, stdout);
    } else if (!act) {
        fputs(kReplyUnknownAct, stdout);
    } else {
        Run_Guarded(
            [act] {
                Check_Params_Whole();
                act->handler();
            },
            user);
    }
    fflush(stdout);
    return 0;
}
