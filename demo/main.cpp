// The library's own checks on a sample tree: a temporary application folder with one
// share, a few files with awkward names, settings written and read back, and the names the
// sync engine would compare and the conflict names it would give them.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/sqlite_log.h"
#include "storage/local_fs.h"
#include "tools.h"

namespace {

void Touch(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    if (!file) throw std::runtime_error("cannot create " + path);
    fputs(text.c_str(), file);
    fclose(file);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/tarnwell-demo-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string root = pattern;
    try {
        const std::string app = root + "/app";
        const std::string share = root + "/Public";
        mkdir(app.c_str(), 0755);
        mkdir((app + "/etc").c_str(), 0755);
        mkdir(share.c_str(), 0755);
        mkdir((share + "/Photos").c_str(), 0755);
        setenv("TARNWELL_APP_DIR", app.c_str(), 1);

        Json platform;
        Json shares(Json::Array);
        Json entry;
        entry.AddObject("name", Json("Public")).AddObject("path", Json(share));
        shares.ArrayAdd(entry);
        platform.AddObject("device_name", Json("demo")).AddObject("shares", shares);
        platform.ToFile(app + "/etc/platform.json");

        const char* names[] = {"report.pdf", "Cafe\xCC\x81.txt", "a:b?.tar.gz", "README"};
        for (const char* name : names) Touch(share + "/Photos/" + name, name);

        std::string folder = GetPathFromVirtualPath("/Public/Photos", Get_Current_User());
        printf("Sample tree %s, listed through the local storage side\n", folder.c_str());
        LocalFS local(share);
        SqliteLog events(root + "/log.sqlite");
        auto list = local.ListFolder("/Photos");
        while (list->HasNext()) {
            auto entry = list->Next();
            std::string name = entry->GetName();
            printf("  %-16s %3lld bytes  nfc+fold %-16s conflict %s\n", name.c_str(),
                   static_cast<long long>(entry->GetSize()),
                   Casefold_UTF8(Normalize_To_NFC(name)).c_str(), GetConflictName(name, 1).c_str());
            printf("      sha1 %s  md5 %s\n      dropbox %s  qxor %s\n",
                   entry->GetHashValue("SHA1").c_str(), entry->GetHashValue("MD5").c_str(),
                   entry->GetHashValue("DROPBOX").c_str(), entry->GetHashValue("QXOR").c_str());
            events.InsertLog("success", ClockTime(), "upload", "file", entry->GetID());
        }
        printf("Event log rows: %ld\n", events.CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr));

        Json settings;
        settings.AddObject("connection_name", Json("demo")).AddObject("max_upload_speed", Json(0));
        settings.ToFile(share + "/connection.conf");
        printf("Settings read back: %s\n",
               Json::ParseFromFile(share + "/connection.conf").ToJsonString(false).c_str());
        printf("Now: %s\n", TimeToString(ClockTime()).c_str());
    } catch (const std::exception& error) {
        fprintf(stderr, "demo failed: %s\n", error.what());
        std::filesystem::remove_all(root);
        return 1;
    }
    std::filesystem::remove_all(root);
    return 0;
}
