#pragma once
// Connections of the test user ("nobody") whose daemon is a stand-in program that
// start-stop-daemon starts as "<app>/bin/tarnwell"; the application folder and the program
// are searchable by that user. Tests skip unless they run as root.

#include <string>
#include <vector>

#include "support/user_home.h"

class ControlTest : public UserHome {
  protected:
    // A Google Drive token file's text.
    static constexpr const char* kToken =
        R"({"access_token": "a", "refresh_token": "r", "expires_at": 0, )"
        R"("service_type": "googledrive", "account_id": "owner@example.com"})";

    void SetUp() override;
    void TearDown() override;

    std::string ConnDir(int id) const;
    // A connection folder of the user with its settings and, unless `bToken` is false, a
    // Google Drive token file.
    void MakeConnection(int id, const std::string& name = "", bool bToken = true);
    // What the stand-in daemon of the connection answers (see test_daemon.cpp).
    void WriteScript(int id, const std::string& json) const;
    // Waits (bounded) until the stand-in daemon has bound its socket, and so has taken its
    // script's signal settings.
    void WaitForSocket(int id) const;
    // The requests the stand-in daemon read, one JSON text each.
    std::vector<std::string> Requests(int id) const;
    // Kills the connection's daemon at once, whatever it ignores.
    void KillDaemon(int id) const;
    std::string RunDir() const { return dir / "run"; }

    std::vector<int> vecConnections;
};

// Output and exit status of a program run to its end.
struct ProgramRun {
    int iStatus = -1;
    std::string strOut;
    std::string strErr;
};
ProgramRun RunProgram(const std::vector<std::string>& argv);
