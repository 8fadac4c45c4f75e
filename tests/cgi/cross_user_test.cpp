// What one user can make the web API do to another user's connection: the attacker plants a
// link in his own settings that leads into the victim's, then asks every act about the
// connection behind it. The web API runs as root; nothing of the victim's may change, his
// daemon must go on running, and no reply may show his settings.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../control/cross_user_fixture.h"
#include "base/json.h"
#include "config/connection_conf.h"
#include "config/task_conf.h"
#include "support/drive_sign_in.h"
#include "support/program_processes.h"
#include "support/web_server.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

struct ActCase {
    Params params;  // "act" first
    // Whether the act succeeds on the attacker's own connection 1, untouched; the acts that
    // need a reachable service or the victim's account do not.
    bool bOwnSucceeds;
};

std::string ConnectionText(int id, const std::string& name) {
    ConnectionConf conf;
    conf.iConnectionID = id;
    conf.strConnectionName = name;
    return conf.GetJson().ToJsonString(false);
}

std::string TaskText(int id, const std::string& folder) {
    TaskConf task;
    task.iTaskID = id;
    task.strLocalRoot = task.strLocalRootPath = "/Home/" + folder;
    task.strRemoteRoot = "remote-" + folder;
    task.strRemoteRootPath = "/" + folder;
    return task.GetJson().ToJsonString(false);
}

// Every act that the web API serves but the sign-in landing, each with parameters that would
// reach connection 1 and its task 1.
std::vector<ActCase> Acts() {
    return {
        {{{"act", "list_log"}, {"connection_id", "1"}}, true},
        {{{"act", "clean_log"}, {"connection_id", "1"}}, true},
        {{{"act", "get_connection_setting"}, {"connection_id", "1"}}, true},
        {{{"act", "set_connection_setting"},
          {"connection_setting", ConnectionText(1, "Renamed by the attacker")}},
         true},
        {{{"act", "add_new_connection"},
          {"connection_setting", ConnectionText(0, "Attacker New")},
          {"task_setting", TaskText(0, "AttackerNew")}},
         true},
        {{{"act", "cancel_new_connection"}}, true},
        {{{"act", "remove_connection"}, {"connection_id", "1"}}, true},
        {{{"act", "start_connection"}, {"connection_id", "1"}}, true},
        {{{"act", "stop_connection"}, {"connection_id", "1"}}, true},
        {{{"act", "get_task_setting"}, {"connection_id", "1"}, {"task_id", "1"}}, true},
        // A new task, and a new root for task 1, which drops its index when stored.
        {{{"act", "set_task_setting"}, {"connection_id", "1"}, {"task_setting", TaskText(0, "X")}},
         true},
        {{{"act", "set_task_setting"},
          {"connection_id", "1"},
          {"task_setting", TaskText(1, "AttackerElsewhere")}},
         true},
        {{{"act", "remove_task"}, {"connection_id", "1"}, {"task_id", "1"}}, true},
        {{{"act", "list_connection_status"}, {"list_trans_status", "1"}}, true},
        {{{"act", "list_task_status"}, {"connection_id", "1"}}, true},
        {{{"act", "get_login_info"}, {"sid", "session"}}, true},
        {{{"act", "reset_authorize"}, {"connection_id", "1"}}, false},
        {{{"act", "import"}, {"service_type", "googledrive"}}, false},
        {{{"act", "list_folder"}, {"connection_id", "1"}, {"remote_id", ""}}, false},
        {{{"act", "make_dir"}, {"connection_id", "1"}, {"remote_id", "root"}, {"name", "x"}},
         false},
        // Another device that nobody plays: the sign-in and the new target fail to reach it.
        {{{"act", "lumora_login"},
          {"address", "127.0.0.1"},
          {"port", "1"},
          {"is_https", "false"},
          {"is_navix", "false"},
          {"account", "a"},
          {"password", "p"}},
         false},
        {{{"act", "lumora_connection_info"}, {"connection_id", "1"}}, false},
        {{{"act", "lumora_reset_connection_info"},
          {"connection_id", "1"},
          {"address", "127.0.0.1"},
          {"port", "1"},
          {"is_https", "false"},
          {"is_navix", "false"}},
         false},
    };
}

std::string Shown(const Params& params) {
    std::string text;
    for (const auto& [name, value] : params) text += name + "=" + value + " ";
    return text;
}

// Whether the reply says the act failed; a reply that is not JSON does not.
bool Refused(const std::string& reply) {
    try {
        const Json success = Json::ParseString(reply)["success"];
        return success.GetType() == Json::Boolean && !success.ToBoolean();
    } catch (const std::exception&) {
        return false;
    }
}

class CrossUserWeb : public CrossUserTest {
  protected:
    void SetUp() override {
        CrossUserTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A service that answers at once: the tokens here are none of its own, so every
        // request that reaches it fails without the driver's waits between attempts.
        fake = StartDriveFake();
        WriteTextFile(app.EtcPath() + "/services.json", DriveServicesJson(*fake));
        server = std::make_unique<WebServer>(
            CGI_PROGRAM, app.Path(),
            std::map<std::string, std::string>{{strUser, "pw-victim"}, {kAttacker, "pw-attacker"}});
    }

    // The reply to `params`, asked by the attacker, once the program and whatever it left
    // running in the background have ended.
    std::string AskAsAttacker(const Params& params) {
        auto reply = server->Post(server->AuthPath(), WebServer::Form(params), kAttacker);
        EXPECT_EQ(reply.iStatus, 200) << server->ProgramLog();
        EXPECT_TRUE(WaitUntilNoneRuns(CGI_PROGRAM, AppMarker()))
            << "the web API's background work still runs";
        return reply.strBody;
    }

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<WebServer> server;
};

class CrossUserActs : public CrossUserWeb, public testing::WithParamInterface<Attack> {};

TEST_P(CrossUserActs, TouchAndShowNothingOfTheVictim) {
    const auto& [placement, bVictimRunning] = GetParam();
    MakeVictim(bVictimRunning);
    ASSERT_FALSE(HasFatalFailure());
    TreeSnapshot before = VictimTree();
    for (const ActCase& act : Acts()) {
        SCOPED_TRACE(Shown(act.params));
        MakeAttacker(placement);
        ASSERT_FALSE(HasFatalFailure());
        const std::string reply = AskAsAttacker(act.params);
        if (!Refused(reply)) {
            EXPECT_EQ(VictimTextIn(reply), "") << "a reply shows the victim's settings: " << reply;
        }
        const std::string harm = VictimHarm(before);
        EXPECT_EQ(harm, "") << "the reply was " << reply;
        if (harm.empty()) continue;
        // The next act starts from the victim's whole setup again.
        MakeVictim(bVictimRunning);
        ASSERT_FALSE(HasFatalFailure());
        before = VictimTree();
    }
}

INSTANTIATE_TEST_SUITE_P(LinkToTheVictim, CrossUserActs, testing::ValuesIn(Attacks()));

// Without a link the same requests reach the attacker's own connection and are served, so
// the refusals above are about the link and not about the requests.
TEST_F(CrossUserWeb, WithoutALinkTheAttackersOwnConnectionIsServed) {
    MakeVictim(false);
    for (const ActCase& act : Acts()) {
        if (!act.bOwnSucceeds) continue;
        SCOPED_TRACE(Shown(act.params));
        MakeAttacker(kNoLink);
        ASSERT_FALSE(HasFatalFailure());
        const std::string reply = AskAsAttacker(act.params);
        EXPECT_EQ(Json::ParseString(reply)["success"].ToJsonString(false), "true") << reply;
    }
}

// A home that others may pass through but not list (0711) lets the steps that run as the
// attacker (making the tasks folder) reach the victim's connection; what root does behind
// them must not add a task there.
TEST_F(CrossUserWeb, NoTaskIsAddedToTheVictimsConnectionThroughAHomeOthersMayPass) {
    ASSERT_EQ(chmod(strHome.c_str(), 0711), 0);
    MakeVictim(false);
    MakeAttacker({"ConnectionFolder", ".tarnwell/connections/1"});
    ASSERT_FALSE(HasFatalFailure());
    const TreeSnapshot before = VictimTree();
    const std::string reply = AskAsAttacker(
        {{"act", "set_task_setting"}, {"connection_id", "1"}, {"task_setting", TaskText(0, "X")}});
    EXPECT_EQ(VictimHarm(before), "") << "the reply was " << reply;
}

}  // namespace
