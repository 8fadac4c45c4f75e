// tarnwell.cgi: the web server runs it once per request; it performs exactly one command,
// chosen by the parameter "act", writes one reply on standard output and ends.

#include <cstdio>
#include <exception>

#include "cgi/acts.h"
#include "cgi/replies.h"
#include "platform/cgi.h"

namespace {

// Only the failure reply reaches the client: handlers print nothing before they succeed.
void Run_Guarded(CgiHandler handler) {
    try {
        handler();
    } catch (const std::exception&) {
        fputs(Exception_Reply(std::current_exception()).c_str(), stdout);
    }
}

}  // namespace

int main() {
    const CgiAct* act = Find_Act(Trevik_Cgi_Get_Param("act"));
    if (act && act->bBeforeChecks) {
        Run_Guarded(act->handler);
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
    if (Trevik_Is_Home_Share_Available_For_User(0, kind, Trevik_Cgi_Get_User()) != 0) {
        fputs(kind == 0 ? kReplyHomeDisabled : kReplyDirectoryHome, stdout);
        fflush(stdout);
        return 0;
    }
    if (!Trevik_Cgi_Get_Param("act")) {
        fputs(kReplyNoAct, stdout);
    } else if (!act) {
        fputs(kReplyUnknownAct, stdout);
    } else {
        Run_Guarded(act->handler);
    }
    fflush(stdout);
    return 0;
}
