// The library's own checks on a sample tree: an application folder with one share, a few
// files with awkward names, read back through the pieces the sync engine will use. Each
// check says what it looks at and whether it held; the last line is the verdict.
//
// Usage: tarnwell_demo [FOLDER]
// FOLDER (empty or new) holds the sample tree; without it a folder under /tmp is made and
// removed at the end. The report goes to standard output; the library's own log lines go to
// standard error, which scripts/demo sends to a log file.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/sqlite_log.h"
#include "storage/local_fs.h"
#include "tools.h"

namespace {

void WriteFile(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    if (!file) throw std::runtime_error("cannot create " + path);
    fputs(text.c_str(), file);
    if (fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}

// Removes a folder that the demo made itself when the demo ends, however it ends.
class MadeFolder {
  public:
    explicit MadeFolder(std::string path) : strPath(std::move(path)) {}
    ~MadeFolder() {
        std::error_code ignored;
        if (!strPath.empty()) std::filesystem::remove_all(strPath, ignored);
    }
    MadeFolder(const MadeFolder&) = delete;
    MadeFolder& operator=(const MadeFolder&) = delete;

  private:
    std::string strPath;
};

class Checks {
  public:
    // Runs one check: `check` returns "" when it held, or what it saw instead.
    void Run(const std::string& what, const std::function<std::string()>& check) {
        std::string problem;
        try {
            problem = check();
        } catch (const std::exception& error) {
            problem = std::string("raised: ") + error.what();
        }
        ++iRun;
        if (problem.empty()) {
            printf("  ok    %s\n", what.c_str());
        } else {
            ++iFailed;
            printf("  FAIL  %s\n        %s\n", what.c_str(), problem.c_str());
        }
        fflush(stdout);
    }

    int Verdict() const {
        if (iFailed == 0) {
            printf("Verdict: all %d checks passed.\n", iRun);
            return 0;
        }
        printf("Verdict: %d of %d checks FAILED.\n", iFailed, iRun);
        return 1;
    }

  private:
    int iRun = 0;
    int iFailed = 0;
};

std::string Expect(const std::string& what, const std::string& seen, const std::string& wanted) {
    if (seen == wanted) return "";
    return what + " is \"" + seen + "\", expected \"" + wanted + "\"";
}

const char* const kNames[] = {"report.pdf", "Cafe\xCC\x81.txt", "a:b?.tar.gz", "README"};

int RunChecks(const std::string& root) {
    const std::string app = root + "/app";
    const std::string share = root + "/Public";
    const std::string folder = share + "/Photos";
    for (const std::string& path : {app, app + "/etc", share, folder}) {
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            throw std::runtime_error("cannot make " + path);
        }
    }
    setenv("TARNWELL_APP_DIR", app.c_str(), 1);

    Json platform;
    Json shares(Json::Array);
    Json entry;
    entry.AddObject("name", Json("Public")).AddObject("path", Json(share));
    shares.ArrayAdd(entry);
    platform.AddObject("device_name", Json("demo")).AddObject("shares", shares);
    platform.ToFile(app + "/etc/platform.json");
    // Each file holds its own name.
    for (const char* name : kNames) WriteFile(folder + "/" + name, name);

    printf("Sample tree: %s\n", folder.c_str());
    Checks checks;
    checks.Run("the virtual path /Public/Photos resolves to the share's folder", [&] {
        return Expect("the folder", GetPathFromVirtualPath("/Public/Photos", Get_Current_User()),
                      folder);
    });

    LocalFS local(share);
    SqliteLog events(root + "/log.sqlite");
    std::vector<std::string> listed;
    checks.Run("the local storage side lists every file of the folder, with its size", [&] {
        std::set<std::string> seen;
        auto list = local.ListFolder("/Photos");
        while (list->HasNext()) {
            auto file = list->Next();
            const std::string name = file->GetName();
            if (file->GetSize() != static_cast<long>(name.size())) {
                return name + " has " + std::to_string(file->GetSize()) + " bytes";
            }
            listed.push_back(name + "  sha1 " + file->GetHashValue("SHA1") + "  conflict name " +
                             GetConflictName(name, 1));
            seen.insert(name);
            events.InsertLog("success", ClockTime(), "upload", "file", file->GetID());
        }
        return seen == std::set<std::string>(std::begin(kNames), std::end(kNames))
                   ? std::string()
                   : "listed " + std::to_string(seen.size()) + " of " +
                         std::to_string(std::size(kNames)) + " files";
    });
    for (const std::string& line : listed) printf("        %s\n", line.c_str());
    checks.Run("a file's SHA-1 is the one of its content", [&] {
        // sha1sum of the four bytes "README".
        return Expect("SHA-1 of README", Get_File_Sha1_Hash(folder + "/README"),
                      "69E27356EF629022720D868AB0C0E3394775B6C1");
    });
    checks.Run("names that differ only in Unicode form and case compare alike", [&] {
        return Expect("the folded name", Casefold_UTF8(Normalize_To_NFC("Cafe\xCC\x81.txt")),
                      Casefold_UTF8(Normalize_To_NFC("CAF\xC3\x89.TXT")));
    });
    checks.Run("a conflict name keeps the extension", [&] {
        const std::string name = GetConflictName("report.pdf", 1);
        return name != "report.pdf" && name.size() > 4 && name.substr(name.size() - 4) == ".pdf"
                   ? std::string()
                   : "the conflict name is \"" + name + "\"";
    });
    checks.Run("the event log holds one row per listed file", [&] {
        long rows = events.CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr);
        return Expect("the row count", std::to_string(rows), std::to_string(std::size(kNames)));
    });
    checks.Run("settings written to a file read back unchanged", [&] {
        Json settings;
        settings.AddObject("connection_name", Json("demo")).AddObject("max_upload_speed", Json(0));
        settings.ToFile(share + "/connection.conf");
        return Expect("the settings",
                      Json::ParseFromFile(share + "/connection.conf").ToJsonString(false),
                      settings.ToJsonString(false));
    });
    return checks.Verdict();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fprintf(stderr, "usage: %s [FOLDER]\n", argv[0]);
        return 2;
    }
    std::string root;
    std::string made;
    if (argc == 2) {
        root = argv[1];
    } else {
        char pattern[] = "/tmp/tarnwell-demo-XXXXXX";
        if (!mkdtemp(pattern)) {
            perror("mkdtemp");
            return 1;
        }
        root = made = pattern;
    }
    MadeFolder remove(made);
    try {
        return RunChecks(root);
    } catch (const std::exception& error) {
        printf("Verdict: the demo could not run: %s\n", error.what());
        return 1;
    }
}
