// The sync daemon's process-wide objects. They live apart from the daemon's main function so
// that the tests of the index and the engine link the very definitions the daemon uses.

#include "daemon/state.h"

#include <map>
#include <string>

#include "base/names.h"
#include "base/paths.h"
#include "index/file_db.h"

std::string strHashType;
const std::map<FileDB::EventType, std::string> FileDB::mapEventTypeName = {
    {FileDB::None, "None"},   {FileDB::New, "New"},         {FileDB::Changed, "Changed"},
    {FileDB::Moved, "Moved"}, {FileDB::Deleted, "Deleted"},
};
TransmissionManager transManager;
BandwidthLimiter uploadBandwidth;
BandwidthLimiter downloadBandwidth;
ConnectionConf connConf;
std::unique_ptr<OAuth> upOauth;
std::unique_ptr<SqliteLog> upLogDB;

namespace {

// An error escaping a static initialiser would end the process before main; a user the
// password database does not know leaves the name empty instead.
std::string EffectiveUser() {
    try {
        return Get_Current_User();
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

std::string strUser = EffectiveUser();

bool g_bNeedPathNFC = false;
bool g_bCaseInsensitive = false;

std::string Normalize_Path(const std::string& path) {
    return g_bNeedPathNFC ? Normalize_To_NFC(path) : path;
}

std::string Make_Path_Key(const std::string& path) {
    std::string key = Normalize_Path(path);
    return g_bCaseInsensitive ? Casefold_UTF8(key) : key;
}
