#pragma once
// The sync daemon's process-wide objects that the sync engine uses. They are defined by the
// daemon (daemon/state.cpp), never by the shared library: only programs that link the
// daemon's state have them. The path rules and the hash type are declared with the index
// (index/path_rules.h).

#include <memory>
#include <string>

#include "config/connection_conf.h"
#include "config/sqlite_log.h"
#include "engine/transmission_manager.h"
#include "index/path_rules.h"
#include "net/bandwidth_limiter.h"
#include "net/oauth.h"

// The one transfer queue; its monitor thread runs from static initialisation on.
extern TransmissionManager transManager;
// Rate limits shared by every upload and every download of the process.
extern BandwidthLimiter uploadBandwidth;
extern BandwidthLimiter downloadBandwidth;
// The connection's settings; the connection id never changes while the process runs.
extern ConnectionConf connConf;
// The connection's credential object, on which every remote driver of the process is built.
extern std::unique_ptr<OAuth> upOauth;
// The connection's event log.
extern std::unique_ptr<SqliteLog> upLogDB;
// The user the daemon runs as, who owns the connection.
extern std::string strUser;
