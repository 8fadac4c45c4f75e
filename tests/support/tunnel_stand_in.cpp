#include "tunnel_stand_in.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "python_interpreter.h"
#include "temp_dir.h"

namespace {

std::vector<Json> ReadLines(const std::string& path) {
    std::vector<Json> records;
    if (access(path.c_str(), F_OK) != 0) return records;
    std::istringstream lines(ReadTextFile(path));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) records.push_back(Json::ParseString(line));
    }
    return records;
}

}  // namespace

TunnelStandIn::TunnelStandIn(const std::string& appDir)
    : strFolder(appDir + "/bin"), strProgram(appDir + "/bin/velmira_rtc") {
    std::filesystem::create_directories(strFolder);
    // Started by the manager as a program of its own: its first line names the build's
    // interpreter in place of the one the script names.
    const std::string script = ReadTextFile(std::string(FAKES_DIR) + "/velmira_rtc_stand_in.py");
    WriteTextFile(strProgram,
                  "#!" + std::string(PythonInterpreter()) + script.substr(script.find('\n')));
    if (chmod(strProgram.c_str(), 0755) != 0) {
        throw std::runtime_error("chmod " + strProgram + ": " + strerror(errno));
    }
}

void TunnelStandIn::SetOrders(const Orders& orders) const {
    Json text;
    text.AddObject("then", Json(orders.strThen));
    text.AddObject("passport", Json(orders.strPassport));
    text.AddObject("delay", Json(orders.dDelay));
    text.AddObject("exit_code", Json(orders.iExitCode));
    if (orders.dExitAfter >= 0) text.AddObject("exit_after", Json(orders.dExitAfter));
    // Renamed into place: a start that reads the orders meanwhile sees old or new ones.
    const std::string path = strFolder + "/velmira_rtc.json";
    WriteTextFile(path + ".new", text.ToJsonString(false));
    if (rename((path + ".new").c_str(), path.c_str()) != 0) {
        throw std::runtime_error("rename " + path + ": " + strerror(errno));
    }
}

void TunnelStandIn::RemoveOrders() const {
    unlink((strFolder + "/velmira_rtc.json").c_str());
}

std::vector<Json> TunnelStandIn::Starts() const {
    return ReadLines(strFolder + "/velmira_rtc.starts");
}

std::vector<Json> TunnelStandIn::Requests() const {
    return ReadLines(strFolder + "/velmira_rtc.requests");
}
