#pragma once
// A connection of the test user with an event log of known rows, and the reply texts the
// log commands give for them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/connection_conf.h"
#include "config/sqlite_log.h"

struct SeedRow {
    const char* status;
    long time;
    const char* eventType;
    const char* fileType;
    const char* info;
};

// Row i + 1 of the log is kSeedRows[i].
inline const std::vector<SeedRow> kSeedRows = {
    {"done", 1000, "upload", "file", "/Docs/report.txt"},
    {"failed", 2000, "download", "file", "/Docs/it's.txt"},
    {"done", 3000, "delete", "folder", "/Photos/100%"},
    {"done", 4000, "upload", "file", "/Photos/a_b.jpg"},
    {"done", 5000, "upload", "file", "/Photos/axb.jpg"},
    {"skipped", 6000, "download", "file", "/MUSIC/Song.mp3"},
};

// Connection 1 of `user` (made as that user); its folder.
inline std::string MakeConnection(const std::string& user) {
    ConnectionConf conf;
    ConnectionConf::AddNewConnection(conf, user);
    EXPECT_EQ(conf.iConnectionID, 1);
    return ConnectionConf::GetConnectionDir(user, 1);
}

inline void SeedLog(const std::string& path) {
    SqliteLog log(path);
    for (const SeedRow& row : kSeedRows) {
        log.InsertLogMsg(row.status, row.time, row.eventType, row.fileType, row.info, "msg");
    }
}

// json-c's form of a text value.
inline std::string JsonText(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '/') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The "list_log" reply with `total` and the rows of the given ids, in that order.
inline std::string ListReply(long total, const std::vector<int>& ids) {
    std::string text =
        "{ \"total\": " + std::to_string(total) + ", \"success\": true, \"list\": [ ";
    for (size_t i = 0; i < ids.size(); ++i) {
        const SeedRow& row = kSeedRows.at(static_cast<size_t>(ids[i] - 1));
        text += i ? ", " : "";
        text += "{ \"log_id\": \"" + std::to_string(ids[i]) +
                "\", \"status\": " + JsonText(row.status) +
                ", \"time\": " + std::to_string(row.time) +
                ", \"event_type\": " + JsonText(row.eventType) +
                ", \"file_type\": " + JsonText(row.fileType) + ", \"info\": " + JsonText(row.info) +
                " }";
    }
    return text + (ids.empty() ? "] }" : " ] }");
}
