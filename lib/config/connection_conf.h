#pragma once
// The stored settings of one connection ("connection.conf") and the layout of a user's
// connection folders under ".tarnwell/connections/<id>". Every file is read and written as
// the user, and the folders on the way are walked without following a link (a link raises
// ELOOP), so that a root caller reaches only what the user could reach by hand.

#include <list>
#include <string>

#include "base/json.h"
#include "config/schedule.h"

class ConnectionConf {
  public:
    ConnectionConf() = default;
    explicit ConnectionConf(Json value);

    // Reads all seven keys; the first one missing raises the missing-key error.
    void FromJson(Json value);
    Json GetJson() const;
    void Save(std::string path) const;

    // The connection folder relative to the home folder.
    static std::string ConnectionFolder(int connection_id);
    static std::string GetConnectionDir(std::string user, int connection_id);
    // Every connection of the user in the byte order of the folder paths ("10" before "2"),
    // each id once: a folder whose name is not the id in its file, and a folder that is a
    // link, are left out. One unreadable file fails the whole call.
    static std::list<ConnectionConf> GetUserConnectionList(std::string user);
    static ConnectionConf GetUserConnection(std::string user, int connection_id);
    // Saves into the folder of conf's own id, which must exist.
    static void SetUserConnection(ConnectionConf& conf, std::string user);
    // Gives conf one more than the highest stored id, makes its folder as the user and
    // saves it there.
    static void AddNewConnection(ConnectionConf& conf, std::string user);
    // Removes the connection folder with everything in it, as the user.
    static void RemoveConnection(int connection_id, std::string user);

    int iConnectionID = 0;
    // KiB/s; 0 is no limit.
    int iUploadBW = 0;
    int iDownloadBW = 0;
    // The most rows the connection's event log keeps.
    int iLogSize = 1000;
    int iConcurrentTransfer = 4;
    std::string strConnectionName;
    Schedule schedule;
};
