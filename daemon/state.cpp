// The sync daemon's process-wide objects. They live apart from the daemon's main function so
// that the tests of the index and the engine link the very definitions the daemon uses.

#include <map>
#include <string>

#include "base/names.h"
#include "index/file_db.h"
#include "index/path_rules.h"

std::string strHashType;
const std::map<FileDB::EventType, std::string> FileDB::mapEventTypeName = {
    {FileDB::None, "None"},   {FileDB::New, "New"},         {FileDB::Changed, "Changed"},
    {FileDB::Moved, "Moved"}, {FileDB::Deleted, "Deleted"},
};

bool g_bNeedPathNFC = false;
bool g_bCaseInsensitive = false;

std::string Normalize_Path(const std::string& path) {
    return g_bNeedPathNFC ? Normalize_To_NFC(path) : path;
}

std::string Make_Path_Key(const std::string& path) {
    std::string key = Normalize_Path(path);
    return g_bCaseInsensitive ? Casefold_UTF8(key) : key;
}
