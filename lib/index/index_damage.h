#pragma once
// Telling a damaged index file from one that failed to open for any other reason: only a
// damaged one needs the user to start a new index.

#include <exception>
#include <string>

// SQLite's text of `error` when it says the database file is damaged ("file is not a
// database", "database disk image is malformed", "malformed database schema ..."); "" for
// any other failure (a missing folder, no permission, a full disk).
std::string IndexDamage(const std::exception& error);
