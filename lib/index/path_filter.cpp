// A task's selective-sync settings as SQL conditions on the row key, so that SQLite selects
// the changed rows in scope and no row is filtered in program code.

#include <utility>

#include "base/log.h"
#include "base/names.h"
#include "base/paths.h"
#include "base/sqlite.h"
#include "index/file_db.h"

namespace {

// The key followed by "/", the start of every key below it.
std::string KeyPrefix(const std::string& key) {
    return !key.empty() && key.back() == '/' ? key : key + "/";
}

bool HasLikeWildcard(const std::string& text) {
    return text.find_first_of("%_\\") != std::string::npos;
}

// The key as LIKE reads it literally with "\" as the escape character.
std::string EscapeLike(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// "(<column> LIKE '<key>/%') ": everything below the key. A key holding a LIKE wildcard is
// escaped, so that an entry for /a_b does not also cover /axb.
std::string BelowKeyTerm(const char* column, const std::string& key) {
    if (!HasLikeWildcard(key)) {
        return Sqlite::SqlPrintf("(%s LIKE '%q/%%') ", column, key.c_str());
    }
    return Sqlite::SqlPrintf("(%s LIKE '%q/%%' ESCAPE '\\') ", column, EscapeLike(key).c_str());
}

bool IsAbsolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

}  // namespace

FileDB::PathFilterNode::PathFilterNode(std::string path, bool include)
    : strPath(std::move(path)), bInclude(include) {}

void FileDB::PathFilterNode::Insert(std::string path, bool include) {
    for (PathFilterNode& child : vecChildren) {
        const std::string prefix = KeyPrefix(child.strPath);
        if (prefix.size() < path.size() && path.compare(0, prefix.size(), prefix) == 0) {
            child.Insert(std::move(path), include);
            return;
        }
    }
    if (include == bInclude) return;
    const std::string prefix = KeyPrefix(strPath);
    if (prefix.size() < path.size() && path.compare(0, prefix.size(), prefix) == 0) {
        vecChildren.emplace_back(std::move(path), include);
    } else if (strPath.size() < path.size()) {
        // A map without "/" may hold keys outside its first entry's subtree; placed below a
        // node that is not their ancestor they would break the walk of GetQuery.
        LogPrintf("Path filter '%s' is not below '%s', ignored\n", path.c_str(), strPath.c_str());
    }
}

std::string FileDB::PathFilterNode::GetQuery() {
    std::string query;
    const bool bWhole = bInclude || vecChildren.empty();
    if (strPath == "/") {
        query = bWhole ? "(+PATH_KEY LIKE '/%') " : "(+PATH_KEY LIKE '/_%') ";
    } else {
        query = BelowKeyTerm(bWhole ? "PATH_KEY_SLASH" : "+PATH_KEY", strPath);
    }
    for (PathFilterNode& child : vecChildren) {
        query += "AND NOT (";
        if (!bInclude) {
            // The folders that lead down to an included subtree stay in scope. Insert keeps
            // every child below its node, so the walk meets this node's key; "/" and "."
            // end it whatever the keys.
            for (std::string folder = Dirname(child.strPath);
                 folder != strPath && folder != "/" && folder != "."; folder = Dirname(folder)) {
                query += Sqlite::SqlPrintf("+PATH_KEY = '%q' OR ", folder.c_str());
            }
        }
        query += child.GetQuery();
        query += ")";
    }
    return query;
}

std::string FileDB::PathRules::Key(const std::string& path) const {
    const std::string normalized = bNfc ? Normalize_To_NFC(path) : path;
    return bCaseInsensitive ? Casefold_UTF8(normalized) : normalized;
}

std::string FileDB::BuildPathFilter(std::map<std::string, bool> pathMap, const PathRules& rules) {
    std::map<std::string, bool> absolute;
    for (const auto& [path, include] : pathMap) {
        if (IsAbsolute(path)) {
            absolute.emplace(path, include);
        } else {
            LogPrintf("Path filter '%s' is not an absolute path, ignored\n", path.c_str());
        }
    }
    if (absolute.empty()) absolute["/"] = true;
    auto entry = absolute.begin();
    PathFilterNode root(rules.Key(entry->first), entry->second);
    for (++entry; entry != absolute.end(); ++entry) {
        root.Insert(rules.Key(entry->first), entry->second);
    }
    return root.bInclude ? root.GetQuery() : "NOT (" + root.GetQuery() + ")";
}

std::string FileDB::BuildNameFilter(std::set<std::string> patterns, const PathRules& rules) {
    if (patterns.empty()) return "";
    std::string condition;
    for (const std::string& pattern : patterns) {
        const std::string folded = Casefold_UTF8(rules.bNfc ? Normalize_To_NFC(pattern) : pattern);
        if (folded.empty()) continue;
        std::string like;
        bool bOpenFront = false;
        bool bOpenBack = false;
        for (size_t i = 0; i < folded.size(); ++i) {
            const char c = folded[i];
            if (c == '*' && i == 0) {
                like += '%';
                bOpenFront = true;
            } else if (c == '*' && i + 1 == folded.size()) {
                like += '%';
                bOpenBack = true;
            } else if (c == '%' || c == '_') {
                like += '\\';
                like += c;
            } else {
                like += c;
            }
        }
        const char* format = bOpenFront ? (bOpenBack ? "'%%%q%%'" : "'%%%q/%%'")
                                        : (bOpenBack ? "'%%/%q%%'" : "'%%/%q/%%'");
        if (!condition.empty()) condition += "OR ";
        condition +=
            rules.bCaseInsensitive ? "(PATH_KEY_SLASH LIKE " : "(lower(PATH_KEY_SLASH) LIKE ";
        condition += Sqlite::SqlPrintf(format, like.c_str());
        condition += " ESCAPE '\\') ";
    }
    LogPrintf("NameFilter %s\n", condition.c_str());
    return condition;
}
