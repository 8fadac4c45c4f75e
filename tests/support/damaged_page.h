#pragma once
// A failing disk's damage to an SQLite file: one page overwritten with junk while the
// header and the schema on the first page stay as they were, so that the file still opens.

#include <string>

// The pages of the SQLite file at `path` by its size and the page size in its header. Its
// write-ahead log must have been copied back into it (its last connection closed).
int SqlitePageCount(const std::string& path);

// Overwrites page `page` (counted from 1; never the first) of the file at `path` in place.
void OverwriteSqlitePage(const std::string& path, int page);
