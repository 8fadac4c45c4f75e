#pragma once
// Rebuilding a task index's file table in the current layout under the path rules in force:
// older layouts lack the key or the move columns, or default the change flags to 1, and keys
// made under other rules no longer find their rows. The whole table is rebuilt in one
// transaction, or nothing of it changes.

#include <functional>
#include <string>

#include "base/sqlite.h"

// Steps the rebuild's read statement: sqlite3_step, or a test's stand-in for it.
using RebuildReadStep = std::function<int(sqlite3_stmt*)>;

// Copies every row of `table` into a new table of the current layout, with each path
// normalised again and its key made anew (a key that is taken gives the later row a conflict
// name, and a renamed folder's contents follow it), replaces `table` by the copy with its
// five indexes and records the rules in db_meta. db_meta's other keys stay. On any failure
// the database is left as it was and the failure's exception goes on.
void RebuildFileTable(Sqlite& db, const std::string& table,
                      const RebuildReadStep& readStep = sqlite3_step);
