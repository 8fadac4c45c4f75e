/*
 * Sorts failures by message text alone: two must equal SQLite's wording, while a schema error need
 * only begin with it.
 */
#include "index/index_damage.h"

#include <sqlite3.h>

std::string IndexDamage(const std::exception& error) {
    const std::string text = error.what();
    // The index raises SQLite's own texts unchanged.
    if (text == sqlite3_errstr(SQLITE_NOTADB) || text == sqlite3_errstr(SQLITE_CORRUPT) ||
        text.rfind("malformed database schema", 0) == 0) {
        return text;
    }
    return "";
}
