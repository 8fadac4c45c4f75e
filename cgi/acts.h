#pragma once
// The commands of tarnwell.cgi by the name that the parameter "act" gives.

using CgiHandler = void (*)();

struct CgiAct {
    const char* pName;
    CgiHandler handler;
    // Runs before the reply header and the session and home checks: the sign-in landing,
    // which finds its user by other means and writes its own page.
    bool bBeforeChecks;
};

// The row whose name equals `name` exactly (letter case included), or null.
const CgiAct* Find_Act(const char* name);
