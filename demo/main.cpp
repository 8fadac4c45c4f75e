// The library side of scripts/demo: each command makes one step of the end-to-end demo that
// needs the library, in the application folder that TARNWELL_APP_DIR names. Secrets are read
// from standard input, never from the command line, where other users could see them.
//
//   tarnwell_demo settings HOME URL CLIENT_ID REDIRECT   (client secret on standard input)
//   tarnwell_demo sign-in                                (authorisation code on standard input)
//   tarnwell_demo connect LOCAL_ROOT REMOTE_ID REMOTE_PATH   prints the new connection id
//   tarnwell_demo status CONNECTION_ID                   asks the daemon and prints its status
//   tarnwell_demo state CONNECTION_ID                    prints the connection's status word
//
// The report goes to standard output; the library's log lines go to standard error.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "demo/demo_steps.h"
#include "tools.h"

namespace {

constexpr int kReplyTimeoutMs = 10000;

int Usage(const char* program) {
    fprintf(stderr,
            "usage: %s settings HOME URL CLIENT_ID REDIRECT  (client secret on standard input)\n"
            "       %s sign-in                               (code on standard input)\n"
            "       %s connect LOCAL_ROOT REMOTE_ID REMOTE_PATH\n"
            "       %s status CONNECTION_ID\n"
            "       %s state CONNECTION_ID\n",
            program, program, program, program, program);
    return 2;
}

std::string ReadSecretLine() {
    std::string line;
    std::getline(std::cin, line);
    if (line.empty()) throw std::runtime_error("nothing on standard input");
    return line;
}

Json ConnectionStatusOf(const std::string& user, int connection_id) {
    Json ask;
    ask.AddObject("act", Json("get_connection_status"));
    Json reply = AskDaemon(user, connection_id, ask, kReplyTimeoutMs);
    if (!reply["success"].ToBoolean()) throw std::runtime_error(reply["error_msg"].ToString());
    return reply["connection_status"];
}

void PrintStatus(int connection_id) {
    const std::string user = Get_Current_User();
    Json status = ConnectionStatusOf(user, connection_id);
    printf("  connection %d \"%s\" (%s): %s, %d file(s) not yet in step\n",
           status["connection_id"].ToInt(), status["connection_name"].ToString().c_str(),
           status["service_type"].ToString().c_str(), status["status"].ToString().c_str(),
           status["unsync_files"].ToInt());
    printf("  account %s: %ld of %ld bytes used\n", status["user_name"].ToString().c_str(),
           static_cast<long>(status["normal"].ToInt64()),
           static_cast<long>(status["quota"].ToInt64()));

    Json ask;
    ask.AddObject("act", Json("list_task_status"));
    Json reply = AskDaemon(user, connection_id, ask, kReplyTimeoutMs);
    if (!reply["success"].ToBoolean()) throw std::runtime_error(reply["error_msg"].ToString());
    Json list = reply["list"];
    for (int i = 0; i < list.GetArraySize(); ++i) {
        Json task = list[i];
        Json setting = task["task_setting"];
        printf("  task %d %s <-> %s: %s, %d failed file(s)\n", setting["task_id"].ToInt(),
               setting["local_root"].ToString().c_str(),
               setting["remote_root_path"].ToString().c_str(), task["status"].ToString().c_str(),
               task["failed_list"].GetArraySize());
    }
}

int Run(const std::vector<std::string>& args) {
    const std::string& command = args[0];
    if (command == "settings" && args.size() == 5) {
        const char* app = getenv("TARNWELL_APP_DIR");
        if (!app) throw std::runtime_error("TARNWELL_APP_DIR is not set");
        WriteDriveSettings(app, args[1], args[2], DriveClient{args[3], ReadSecretLine(), args[4]});
        return 0;
    }
    if (command == "sign-in" && args.size() == 1) {
        SignInWithCode(Get_Current_User(), ReadSecretLine());
        return 0;
    }
    if (command == "connect" && args.size() == 4) {
        printf("%d\n", CreateSyncConnection(Get_Current_User(), "demo", args[1], args[2], args[3]));
        return 0;
    }
    if (command == "status" && args.size() == 2) {
        PrintStatus(std::stoi(args[1]));
        return 0;
    }
    if (command == "state" && args.size() == 2) {
        printf("%s\n", ConnectionStatusOf(Get_Current_User(), std::stoi(args[1]))["status"]
                           .ToString()
                           .c_str());
        return 0;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage(argv[0]);
    try {
        int status = Run(std::vector<std::string>(argv + 1, argv + argc));
        if (status < 0) return Usage(argv[0]);
        fflush(stdout);
        return status;
    } catch (const std::exception& error) {
        fprintf(stderr, "%s %s failed: %s\n", argv[0], argv[1], error.what());
        return 1;
    }
}
