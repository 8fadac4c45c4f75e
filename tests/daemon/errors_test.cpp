// What a person sees when something around the programs is wrong: each row runs a real
// program on one broken input and looks for the line that names the cause (in the
// connection's log file or on standard output or error) and for the exit status. A crash or
// a sanitizer report fails the row.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "daemon_process.h"
#include "support/drive_sign_in.h"

namespace {

using namespace std::chrono_literals;

enum class Program { Daemon, ScaledDaemon, Control, Recycled };
enum class Where { Log, Out, Err };

class ErrorRows;

struct ErrorCase {
    const char* name = "";
    Program program = Program::Daemon;
    std::vector<std::string> args{};
    std::function<void(ErrorRows&)> setup{};
    Where where = Where::Log;
    // Lines that must all be there. "{user}", "{dir}" and "{dir7}" (the folders of
    // connections 1 and 7) and "{etc}" stand for this run's values.
    std::vector<std::string> vecPresent{};
    std::string strAbsent{};  // nowhere in the program's log or output; empty: no such check
    int iExit = 0;
    // A daemon that stays up: once the line is there it must still answer a status request
    // (with this "status" unless empty), and it is then stopped.
    bool bStaysUp = false;
    std::string strStatus{};
    // Real seconds the running daemon is left alone before it is asked.
    int iIdleSeconds = 0;
    // Said once however often the sign-in is tried: the first line must be there exactly once
    // after several attempts.
    bool bOnce = false;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// The row's name, not its bytes, in failure reports.
void PrintTo(const ErrorCase& row, std::ostream* out) {
    *out << row.name;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string ReadIfThere(const std::string& path) {
    return std::filesystem::exists(path) ? ReadTextFile(path) : "";
}

class ErrorRows : public DaemonProcess, public testing::WithParamInterface<ErrorCase> {
  public:
    using DaemonProcess::AddTask;
    using DaemonProcess::app;
    using DaemonProcess::ConnDir;
    using DaemonProcess::fake;
    using DaemonProcess::MakeConnection;

    // Until the daemon answers a status request with `wanted` as its "status" (any status
    // when empty).
    bool WaitForStatus(const std::string& wanted, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::string last;
        do {
            Json reply = Request(1, R"({"act": "get_connection_status"})");
            if (!reply || !reply["success"].ToBoolean()) {
                ADD_FAILURE() << "status request failed";
                return false;
            }
            last = reply["connection_status"]["status"].ToString();
            if (wanted.empty() || last == wanted) return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "status " << last << ", not " << wanted;
        return false;
    }

    bool WaitForFailures(const std::string& logPath, size_t count,
                         std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (Count(ReadIfThere(logPath), "GetRemoteFileSystem failed waiting") < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // The folders are known before a row breaks the settings that say where they are.
    void SetUp() override {
        DaemonProcess::SetUp();
        strDir = ConnDir(1);
        strDir7 = ConnDir(7);
    }

    std::string Fill(std::string text) const {
        text = Replace(text, "{dir7}", strDir7);
        return Replace(Replace(Replace(text, "{user}", strUser), "{dir}", strDir), "{etc}",
                       app.EtcPath());
    }

    std::string strDir;
    std::string strDir7;
};

// A token file cut short after the editor broke its members across lines.
constexpr const char* kBrokenToken =
    "{\n  \"access_token\":\n    \"AT-SECRET-1\",\n  \"refresh_token\" :\"RT-SECRET-2\",\n"
    "  \"service_type\": \"googledrive\"\n";

// The Drive fake's settings without one of their endpoints or records.
void WriteServices(ErrorRows& rows, const std::string& without) {
    Json root = Json::ParseString(DriveServicesJson(*ErrorRows::fake));
    if (without == "record") {
        root = Json();
        root.AddObject("onedrive", Json());
    } else {
        Json endpoints = root.Get("googledrive").Get("endpoints");
        Json kept;
        for (const char* name : {"oauth", "token", "revoke", "api", "upload"}) {
            if (name != without) kept.AddObject(name, endpoints.Get(name));
        }
        root.Get("googledrive").AddObject("endpoints", kept);
    }
    WriteTextFile(rows.app.EtcPath() + "/services.json", root.ToJsonString(true));
}

// Anything sent to a default address goes to a closed port on this machine, never out.
const std::map<std::string, std::string> kNoWayOut = {{"https_proxy", "http://127.0.0.1:9"},
                                                      {"HTTPS_PROXY", "http://127.0.0.1:9"},
                                                      {"no_proxy", ""},
                                                      {"NO_PROXY", ""}};

TEST_P(ErrorRows, NameTheirCause) {
    const ErrorCase& row = GetParam();
    if (row.setup) row.setup(*this);
    std::string program;
    std::map<std::string, std::string> env = kNoWayOut;
    switch (row.program) {
        case Program::Daemon:
            program = DAEMON_PATH;
            break;
        case Program::ScaledDaemon:
            program = SCALED_DAEMON_PATH;
            // 25 minutes of lock retries pass in about two seconds.
            env["TARNWELL_TEST_CLOCK_SCALE"] = "1000";
            break;
        case Program::Control:
            program = CONTROL_TOOL_PATH;
            break;
        case Program::Recycled:
            program = RECYCLED_PATH;
            break;
    }
    const pid_t pid = Start(row.args, program, env);
    ASSERT_GT(pid, 0);
    const std::string logPath = strDir + "/log.txt";
    std::vector<std::string> present;
    for (const std::string& text : row.vecPresent) present.push_back(Fill(text));
    int status = 0;
    if (row.bStaysUp) {
        ASSERT_TRUE(WaitForSocket(1, pid)) << ReadIfThere(ErrPath(pid));
        for (const std::string& text : present)
            EXPECT_TRUE(WaitForText(logPath, text, 60s)) << text;
        if (row.bOnce) {
            EXPECT_TRUE(WaitForFailures(logPath, 3, 60s));
        }
        if (row.iIdleSeconds > 0)
            std::this_thread::sleep_for(std::chrono::seconds(row.iIdleSeconds));
        EXPECT_TRUE(WaitForStatus(row.strStatus, 60s));
        status = Terminate(pid);
    } else {
        status = WaitExit(pid, 120s);
    }
    EXPECT_EQ(status, row.iExit);

    const std::string out = ReadIfThere(OutPath(pid));
    const std::string err = ReadIfThere(ErrPath(pid));
    const std::string log = ReadIfThere(logPath);
    const std::string& where = row.where == Where::Log ? log : row.where == Where::Out ? out : err;
    for (const std::string& text : present) {
        EXPECT_NE(where.find(text), std::string::npos) << text << "\n--- in:\n" << where;
    }
    if (row.bOnce) {
        EXPECT_EQ(Count(where, present.front()), 1u);
    }
    for (const std::string* text : {&out, &err, &log}) {
        if (!row.strAbsent.empty()) {
            EXPECT_EQ(text->find(Fill(row.strAbsent)), std::string::npos) << *text;
        }
        EXPECT_EQ(text->find("Sanitizer"), std::string::npos) << *text;
        EXPECT_EQ(text->find("runtime error:"), std::string::npos) << *text;
    }
    if (row.program == Program::Control) {
        EXPECT_EQ(out, "");
    }
}

void Connection(ErrorRows& rows) {
    rows.MakeConnection(1);
}

const ErrorCase kRows[] = {
    {.name = "NoPlatformSettings",
     .program = Program::Daemon,
     .args = {"1"},
     .setup =
         [](ErrorRows& rows) {
             Connection(rows);
             std::filesystem::remove(rows.app.EtcPath() + "/platform.json");
         },
     .where = Where::Err,
     .vecPresent = {"platform: {etc}/platform.json: No such file",
                    "start connection 1 failed: {user} Get user home path fail."},
     .iExit = 1},
    {.name = "BrokenPlatformSettings",
     .program = Program::Daemon,
     .args = {"1"},
     .setup =
         [](ErrorRows& rows) {
             Connection(rows);
             rows.app.WritePlatformJson("{\"home\": ");
         },
     .where = Where::Err,
     .vecPresent = {"platform: {etc}/platform.json: not a valid JSON object",
                    "start connection 1 failed: {user} Get user home path fail."},
     .iExit = 1},
    // The file's path is logged; the raised text stays the parser's.
    {.name = "BrokenConnectionSettings",
     .program = Program::Daemon,
     .args = {"1"},
     .setup =
         [](ErrorRows& rows) {
             Connection(rows);
             WriteTextFile(rows.ConnDir(1) + "/connection.conf", "{\"connection_id\": 1,");
         },
     .where = Where::Log,
     .vecPresent = {"Json::ParseFromFile error {dir}/connection.conf: not JSON",
                    "start connection 1 failed: json_tokener_parse_verbose error."},
     .iExit = 1},
    {.name = "BrokenTaskSettings",
     .program = Program::Daemon,
     .args = {"1"},
     .setup =
         [](ErrorRows& rows) {
             Connection(rows);
             const int id = rows.AddTask(1, "Photos");
             WriteTextFile(rows.ConnDir(1) + "/tasks/" + std::to_string(id) + ".conf",
                           "{\"task_id");
         },
     .where = Where::Log,
     .vecPresent = {"Json::ParseFromFile error {dir}/tasks/1.conf: not JSON",
                    "start connection 1 failed: json_tokener_parse_verbose error."},
     .iExit = 1},
    {.name = "BrokenTokenFile",
     .program = Program::Daemon,
     .args = {"1"},
     .setup =
         [](ErrorRows& rows) {
             Connection(rows);
             WriteTextFile(rows.ConnDir(1) + "/login.oauth", kBrokenToken);
         },
     .where = Where::Log,
     .vecPresent = {"Json::ParseFromFile error {dir}/login.oauth: not JSON",
                    "start connection 1 failed: json_tokener_parse_verbose error."},
     .strAbsent = "SECRET",
     .iExit = 1},
    // The lock's retries stay; the folder's absence is said after the last.
    {.name = "ConnectionThatDoesNotExist",
     .program = Program::ScaledDaemon,
     .args = {"7"},
     .where = Where::Err,
     .vecPresent = {"Lock FD {dir7}/lock Error: No such file or directory retry",
                    "Lock FD Error: ", "no connection 7 for user {user} ({dir7})"},
     .iExit = 1},
    {.name = "NoServiceSettings",
     .program = Program::ScaledDaemon,
     .args = {"1"},
     .setup =
         [](ErrorRows& rows) {
             Connection(rows);
             std::filesystem::remove(rows.app.EtcPath() + "/services.json");
         },
     .where = Where::Log,
     .vecPresent = {"Settings file {etc}/services.json does not exist: no service has a client "
                    "registration, and every endpoint takes its default"},
     .iExit = 0,
     .bStaysUp = true,
     .strStatus = "disconnected",
     .bOnce = true},
    {.name = "NoServiceRecord",
     .program = Program::ScaledDaemon,
     .args = {"1"},
     .setup =
         [](ErrorRows& rows) {
             Connection(rows);
             WriteServices(rows, "record");
         },
     .where = Where::Log,
     .vecPresent = {"Settings file {etc}/services.json has no \"googledrive\" record, so no "
                    "\"googledrive\".\"endpoints\".\"api\": the default "
                    "https://www.googleapis.com/drive/v3/ applies"},
     .iExit = 0,
     .bStaysUp = true,
     .strStatus = "disconnected",
     .bOnce = true},
    {.name = "NoServiceEndpoint",
     .program = Program::ScaledDaemon,
     .args = {"1"},
     .setup =
         [](ErrorRows& rows) {
             Connection(rows);
             WriteServices(rows, "api");
         },
     .where = Where::Log,
     .vecPresent = {"Settings file {etc}/services.json has no "
                    "\"googledrive\".\"endpoints\".\"api\": the default "
                    "https://www.googleapis.com/drive/v3/ applies"},
     .iExit = 0,
     .bStaysUp = true,
     .strStatus = "disconnected",
     .bOnce = true},
    {.name = "BrokenServiceSettings",
     .program = Program::Daemon,
     .args = {"1"},
     .setup =
         [](ErrorRows& rows) {
             Connection(rows);
             WriteTextFile(rows.app.EtcPath() + "/services.json", "{\"googledrive\": {");
         },
     .where = Where::Log,
     .vecPresent = {"Settings error in {etc}/services.json: json_tokener_parse_verbose error."},
     .iExit = 0,
     .bStaysUp = true,
     .strStatus = "disconnected"},
    // A Drive error body carries the HTTP status as a number under "code".
    {.name = "NumericCodeInAnErrorBody",
     .program = Program::Daemon,
     .args = {"1"},
     .setup =
         [](ErrorRows& rows) {
             Connection(rows);
             ErrorRows::fake->AddFault(
                 R"({"path": "/drive/v3/about", "times": -1, "status": 403,
                     "body": {"error": {"code": 403, "message": "Daily limit"}}})");
         },
     .where = Where::Log,
     .vecPresent = {"json: { \"code\": 403, \"message\": \"Daily limit\" }"},
     .strAbsent = "\"code\": \"***\"",
     .iExit = 0,
     .bStaysUp = true,
     .strStatus = "disconnected"},
    // The wait for a control client raises nothing while no client comes.
    {.name = "IdleControlSocket",
     .program = Program::Daemon,
     .args = {"1"},
     .setup = Connection,
     .where = Where::Log,
     .vecPresent = {"Schedule running"},
     .strAbsent = "Throw system_error",
     .iExit = 0,
     .bStaysUp = true,
     .iIdleSeconds = 4},
    {.name = "ControlHelp",
     .program = Program::Control,
     .args = {"--help"},
     .where = Where::Err,
     .vecPresent = {"Usage:\n\t" CONTROL_TOOL_PATH " startall|stopall\n"},
     .iExit = 0},
    {.name = "ControlShortHelp",
     .program = Program::Control,
     .args = {"-h"},
     .where = Where::Err,
     .vecPresent = {"Usage:\n\t" CONTROL_TOOL_PATH " startall|stopall\n"},
     .iExit = 0},
    {.name = "ControlUnknownWord",
     .program = Program::Control,
     .args = {"status"},
     .where = Where::Err,
     .vecPresent = {"Usage:\n\t" CONTROL_TOOL_PATH " startall|stopall\n"},
     .iExit = 0},
    {.name = "RecycledHelp",
     .program = Program::Recycled,
     .args = {"--help"},
     .where = Where::Out,
     .vecPresent = {"Usage:\n\t" RECYCLED_PATH "\n"},
     .strAbsent = "listening",
     .iExit = 0},
    {.name = "RecycledUnknownArgument",
     .program = Program::Recycled,
     .args = {"-v"},
     .where = Where::Err,
     .vecPresent = {"Usage:\n\t" RECYCLED_PATH "\n"},
     .strAbsent = "listening",
     .iExit = 2},
};

INSTANTIATE_TEST_SUITE_P(Rows, ErrorRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
