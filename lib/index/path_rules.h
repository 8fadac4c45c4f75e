#pragma once
// The service's path rules and hash type, as the task index and the sync engine apply them.
// These are process-wide objects of the sync daemon: declared here for the library code that
// uses them, defined by the daemon (daemon/state.cpp), never by the shared library, so only
// programs that link the daemon's state have them.

#include <string>

// Paths are converted to Unicode NFC before they are stored or compared. Set once at start,
// before any thread that reads it.
extern bool g_bNeedPathNFC;
// Path keys are case-folded. Set once at start, before any thread that reads it.
extern bool g_bCaseInsensitive;
// The content-hash type that the remote service compares ("QXOR", "SHA1", "MD5", "DROPBOX").
extern std::string strHashType;

// The path in NFC when g_bNeedPathNFC is set, else unchanged.
std::string Normalize_Path(const std::string& path);
// The key under which a path is stored and compared: Normalize_Path, then case folding when
// g_bCaseInsensitive is set.
std::string Make_Path_Key(const std::string& path);
