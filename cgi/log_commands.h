#pragma once
// The commands on a connection's event log "log.sqlite": a filtered, paged view of it and
// its clearing. The web server runs this program privileged while the log lies in the
// user's folder, so the log is opened only where it exists and only as the web user.

#include <optional>
#include <string>

#include "base/json.h"

struct LogQuery {
    std::optional<std::string> keyword;
    std::optional<std::string> status;
    std::optional<std::string> eventType;
    std::optional<std::string> fileType;
    long timeAfter = 0;   // 0: no lower bound
    long timeBefore = 0;  // 0: no upper bound
    int limit = 0;        // 0: every row
    int offset = 0;
};

// The reply of "list_log": "total", "success", "list". A database that stays locked
// through every attempt raises its "database is locked" error.
Json List_Log(const std::string& user, int connection_id, const LogQuery& query);
// Deletes the row `id`, or every row for 0.
void Clean_Log(const std::string& user, int connection_id, long long id);

void Cgi_List_Log();
void Cgi_Clean_Log();
