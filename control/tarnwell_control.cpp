// tarnwell_control: starts or stops the sync daemons of every user in the start list, or
// prints the status of one connection or of its tasks, one JSON text per line. The log and
// errors go to standard error; a failure of the library ends the run with status 1 and
// nothing on standard output. "--help" and a word that is no command print the usage on
// standard error and end with status 0.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "control/daemon_client.h"
#include "control/daemon_control.h"

namespace {

int Usage(const char* program) {
    printf("Usage:\n\t%s startall|stopall\n", program);
    return 0;
}

// For "--help" and for a word that is no command: standard output stays empty, as scripts
// that read it expect, and the person at the terminal still learns every command.
int UsageOnError(const char* program) {
    fprintf(stderr,
            "Usage:\n\t%s startall|stopall\n\t%s get_connection_status|list_task_status "
            "user connection_id\n",
            program, program);
    return 0;
}

void PrintLine(const Json& value) {
    printf("%s\n", value.ToJsonString(false).c_str());
}

// The library's texts may end in a newline; the report is one line.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

int Run(int argc, char** argv) {
    if (argc < 2) return Usage(argv[0]);
    const std::string command = argv[1];
    if (command == "startall") {
        StartAllDaemon();
    } else if (command == "stopall") {
        StopAllDaemon();
    } else if (command == "get_connection_status" || command == "list_task_status") {
        if (argc < 4) return Usage(argv[0]);
        const std::string user = argv[2];
        const int connection_id = atoi(argv[3]);
        if (command == "get_connection_status") {
            PrintLine(GetConnectionStatus(user, connection_id).GetJson());
        } else {
            // Printed only once every record is known, so a failure prints nothing.
            std::string lines;
            for (const TaskStatus& status : ListTaskStatus(user, connection_id)) {
                lines += status.GetJson().ToJsonString(false) + "\n";
            }
            fputs(lines.c_str(), stdout);
        }
    } else {
        return UsageOnError(argv[0]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        fprintf(stderr, "tarnwell_control: %s\n", OneLine(error.what()).c_str());
        return 1;
    }
}
