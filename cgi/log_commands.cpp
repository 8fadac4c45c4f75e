#include "cgi/log_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/as_user.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/throw.h"
#include "cgi/params.h"
#include "cgi/replies.h"
#include "config/connection_conf.h"
#include "config/sqlite_log.h"
#include "platform/cgi.h"
#include "platform/trevik.h"

namespace {

constexpr int kListAttempts = 100;
constexpr long kListRetryPauseMs = 100;
constexpr const char* kLocked = "database is locked";

// The connection's event log opened as the web user, who stays the thread's file-system
// identity until the log is closed: a link at the connection folder then reaches only what
// that user may read and write. A missing database is left missing.
class UserEventLog {
  public:
    UserEventLog(uid_t uid, const std::string& path) : asUser(uid) {
        struct stat status;
        if (stat(path.c_str(), &status) != 0) {
            if (errno == ENOENT) return;
            THROW_SYSTEM_ERROR_MSG(errno, "log.sqlite");
        }
        log.emplace(path, SqliteLog::ExistingOnly{});
    }

    // Null when the connection has no event log yet.
    SqliteLog* Log() { return log ? &*log : nullptr; }

  private:
    AsUser asUser;
    std::optional<SqliteLog> log;
};

uid_t WebUserUid(const std::string& user) {
    uid_t uid = 0;
    gid_t gid = 0;
    const int rc = Trevik_Get_User_Ids(user.c_str(), &uid, &gid);
    if (rc != 0) THROW_SYSTEM_ERROR_MSG(rc < 0 ? -rc : rc, "user " + user);
    return uid;
}

std::string LogPath(const std::string& user, int connection_id) {
    // Proves that the connection exists before anything is opened in its folder.
    ConnectionConf::GetUserConnection(user, connection_id);
    return ConnectionConf::GetConnectionDir(user, connection_id) + "/log.sqlite";
}

const char* TextOrNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

Json LogRow(SqliteRow& row) {
    Json item;
    item.AddObject("log_id", Json(row["LID"]));
    item.AddObject("status", Json(row["STATUS"]));
    item.AddObject("time", Json(static_cast<long>(atoll(row["TIME"].c_str()))));
    item.AddObject("event_type", Json(row["EVENT_TYPE"]));
    item.AddObject("file_type", Json(row["FILE_TYPE"]));
    item.AddObject("info", Json(row["INFO"]));
    return item;
}

std::optional<std::string> ParamText(const char* name) {
    const char* value = Trevik_Cgi_Get_Param(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

long TimeParam(const char* name) {
    const char* value = Trevik_Cgi_Get_Param(name);
    return value ? static_cast<long>(atoll(value)) : 0;
}

}  // namespace

Json List_Log(const std::string& user, int connection_id, const LogQuery& query) {
    const std::string path = LogPath(user, connection_id);
    const uid_t uid = WebUserUid(user);
    long total = 0;
    SqliteResult rows;
    for (int attempt = 1;; ++attempt) {
        try {
            UserEventLog events(uid, path);
            if (SqliteLog* log = events.Log()) {
                total = log->CountLog(TextOrNull(query.keyword), query.timeAfter, query.timeBefore,
                                      TextOrNull(query.status), TextOrNull(query.eventType),
                                      TextOrNull(query.fileType));
                rows = log->ListLog(TextOrNull(query.keyword), query.timeAfter, query.timeBefore,
                                    TextOrNull(query.status), TextOrNull(query.eventType),
                                    TextOrNull(query.fileType), query.limit, query.offset);
            }
            break;
        } catch (const std::runtime_error& error) {
            // A log that stays locked is a failure, not an empty history.
            if (strcmp(error.what(), kLocked) != 0 || attempt >= kListAttempts) throw;
            LogPrintf("log locked, attempt %d\n", attempt);
            ClockSleepMilliseconds(kListRetryPauseMs);
        }
    }
    Json list(Json::Array);
    for (SqliteRow& row : rows) list.ArrayAdd(LogRow(row));
    Json reply;
    reply.AddObject("total", Json(total));
    reply.AddObject("success", Json(true));
    reply.AddObject("list", list);
    return reply;
}

void Clean_Log(const std::string& user, int connection_id, long long id) {
    const std::string path = LogPath(user, connection_id);
    UserEventLog events(WebUserUid(user), path);
    if (SqliteLog* log = events.Log()) log->CleanLog(static_cast<long>(id));
}

void Cgi_List_Log() {
    const std::string user = Trevik_Cgi_Get_User();
    const int connection_id = Required_Integer_Param("connection_id");
    LogQuery query;
    query.keyword = ParamText("keyword");
    query.status = ParamText("status");
    query.eventType = ParamText("event_type");
    query.fileType = ParamText("file_type");
    query.timeAfter = TimeParam("time_after");
    query.timeBefore = TimeParam("time_before");
    Trevik_Cgi_Get_Integer_Param("limit", &query.limit);
    Trevik_Cgi_Get_Integer_Param("offset", &query.offset);
    Print_Reply(List_Log(user, connection_id, query));
}

void Cgi_Clean_Log() {
    const std::string user = Trevik_Cgi_Get_User();
    const int connection_id = Required_Integer_Param("connection_id");
    long long id = 0;
    // An id that is not a whole number must not turn into 0, which clears every row.
    if (const char* text = Trevik_Cgi_Get_Param("id"); text && Cgi_Parse_Decimal(text, &id) != 0) {
        THROW_SYSTEM_ERROR_MSG(EINVAL, "id");
    }
    Clean_Log(user, connection_id, id);
    Json reply;
    reply.AddObject("success", Json(true));
    Print_Reply(reply);
}
