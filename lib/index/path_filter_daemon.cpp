// The task conditions under the daemon's own path rules. They live apart from the builders
// so that programs without the daemon's process-wide objects can build the conditions for
// the rules a stored index records.

#include <utility>

#include "index/file_db.h"
#include "index/path_rules.h"

FileDB::PathRules FileDB::DaemonPathRules() {
    return PathRules{g_bNeedPathNFC, g_bCaseInsensitive};
}

std::string FileDB::BuildPathFilter(std::map<std::string, bool> pathMap) {
    return BuildPathFilter(std::move(pathMap), DaemonPathRules());
}

std::string FileDB::BuildNameFilter(std::set<std::string> patterns) {
    return BuildNameFilter(std::move(patterns), DaemonPathRules());
}
