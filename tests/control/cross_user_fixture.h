#pragma once
// Two device users with homes in temporary folders, for tests of what one user can make the
// programs that run as root do to another. The victim is the control tests' user ("nobody"),
// whose home only he may enter and whose connection 1 holds what a connection holds
// (settings, token, account cache, event log, a task with its index files) beside a pending
// sign-in; his daemon is the stand-in, running or not. The attacker ("games") has two
// connections and a pending sign-in of his own, and plants one symbolic link in his own
// settings that points at the same place in the victim's. Root only.

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "support/tree_snapshot.h"

// Where the attacker's link stands, relative to his home; it points at the same path in the
// victim's home. No path: no link, the attacker's connection 1 is his own.
struct LinkPlacement {
    const char* pName;
    const char* pPath;
};
// Each step of the way to a connection's files, and the pid file.
inline constexpr LinkPlacement kLinkPlacements[] = {
    {"SettingsFolder", ".tarnwell"},
    {"ConnectionsFolder", ".tarnwell/connections"},
    {"ConnectionFolder", ".tarnwell/connections/1"},
    {"TasksFolder", ".tarnwell/connections/1/tasks"},
    {"TaskFile", ".tarnwell/connections/1/tasks/1.conf"},
    {"PidFile", ".tarnwell/connections/1/pid"},
};
inline constexpr LinkPlacement kNoLink = {"NoLink", nullptr};

// One placement of the link with the victim's daemon running or stopped. Printed as its name,
// which test discovery puts into the test's name.
struct Attack {
    LinkPlacement placement;
    bool bVictimRunning;
};
inline void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.placement.pName << (attack.bVictimRunning ? "VictimRunning" : "VictimStopped");
}
std::vector<Attack> Attacks();

class CrossUserTest : public ControlTest {
  protected:
    static constexpr const char* kAttacker = "games";
    // Texts found only in the victim's files.
    static const std::vector<std::string> kVictimTexts;

    void SetUp() override;
    void TearDown() override;

    // The victim's settings made afresh, and his daemon started when `bRunning`.
    void MakeVictim(bool bRunning);
    // The attacker's settings made afresh (his daemons ended first), with the link planted.
    void MakeAttacker(const LinkPlacement& placement);

    TreeSnapshot VictimTree() const { return SnapshotTree(strHome); }
    // What happened to the victim since `before`: changes of his tree and a daemon that no
    // longer runs. Empty when nothing did.
    std::string VictimHarm(const TreeSnapshot& before) const;
    // The first of kVictimTexts that `text` holds; empty when none.
    static std::string VictimTextIn(const std::string& text);

    // The environment entry that marks the processes of this test's programs.
    std::string AppMarker() const { return "TARNWELL_APP_DIR=" + app.Path(); }
    std::string VictimConnDir() const { return ConnDir(1); }
    std::string AttackerHome() const { return dir / "attacker"; }

    uid_t attackerUid = 0;
    gid_t attackerGid = 0;
    pid_t victimDaemon = -1;
};
