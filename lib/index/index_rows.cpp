#include "index/index_rows.h"

#include <cstdlib>

int64_t RowInt(const IndexRow& row, const std::string& column) {
    auto it = row.find(column);
    if (it == row.end()) return 0;
    return std::strtoll(it->second.c_str(), nullptr, 10);
}

std::string RowText(const IndexRow& row, const std::string& column) {
    auto it = row.find(column);
    return it == row.end() ? std::string() : it->second;
}

// "0" is the character that follows "/": the range holds every key that begins with the
// folder's key and a slash, and nothing else.
std::string SubtreeLow(const std::string& key) {
    return key + "/";
}

std::string SubtreeHigh(const std::string& key) {
    return key + "0";
}

std::string LikePrefixPattern(const std::string& prefix) {
    std::string pattern;
    for (char c : prefix) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}
