#pragma once
// Reading the index's rows: every column arrives as text (NULL as the empty text).

#include <cstdint>
#include <map>
#include <string>

using IndexRow = std::map<std::string, std::string>;

// The column as a decimal number; an empty or missing column reads as 0.
int64_t RowInt(const IndexRow& row, const std::string& column);
// The column's text, empty when the row lacks it.
std::string RowText(const IndexRow& row, const std::string& column);
// The keys of a folder's subtree: every key at or above the first and below the second.
std::string SubtreeLow(const std::string& key);
std::string SubtreeHigh(const std::string& key);
// A LIKE pattern that matches exactly the texts that begin with `prefix` (escape "\").
std::string LikePrefixPattern(const std::string& prefix);
