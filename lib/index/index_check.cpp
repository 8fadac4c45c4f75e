#include "index/index_check.h"

#include <sqlite3.h>
#include <unistd.h>

#include <memory>

#include "base/throw.h"

namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// SQLite asks the handler every this many steps of the check.
constexpr int kStepsPerAsk = 1000;

int AskToGoOn(void* context) {
    return (*static_cast<std::function<bool()>*>(context))() ? 0 : 1;
}

int TakeFinding(void* context, int count, char** values, char**) {
    if (count > 0 && values[0]) *static_cast<std::string*>(context) = values[0];
    return 0;
}

}  // namespace

std::string QuickCheckIndexFile(const std::string& path, const std::function<bool()>& bGoOn) {
    sqlite3* opened = nullptr;
    // Never made here: the task's own open makes a missing index with its mode.
    const int rc = sqlite3_open_v2(path.c_str(), &opened,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    std::unique_ptr<sqlite3, CloseDatabase> db(opened);
    if (rc == SQLITE_CANTOPEN && access(path.c_str(), F_OK) != 0) return "";
    if (rc != SQLITE_OK) THROW_RUNTIME_ERROR(opened ? sqlite3_errmsg(opened) : sqlite3_errstr(rc));
    std::function<bool()> goOn = bGoOn;
    sqlite3_progress_handler(db.get(), kStepsPerAsk, AskToGoOn, &goOn);

    std::string finding;
    char* error = nullptr;
    // One finding is enough to know the file is damaged; the rest would only cost time.
    const int checked =
        sqlite3_exec(db.get(), "PRAGMA quick_check(1);", TakeFinding, &finding, &error);
    std::unique_ptr<char, decltype(&sqlite3_free)> errorText(error, &sqlite3_free);
    if (checked != SQLITE_OK) {
        // A file damaged enough stops the check itself.
        const int code = sqlite3_errcode(db.get()) & 0xff;
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return sqlite3_errstr(code);
        THROW_RUNTIME_ERROR(error ? error : sqlite3_errmsg(db.get()));
    }
    if (finding == "ok") return "";
    if (finding.empty()) return sqlite3_errstr(SQLITE_CORRUPT);
    for (char& c : finding) {
        if (c == '\n') c = ' ';
    }
    return std::string(sqlite3_errstr(SQLITE_CORRUPT)) + " (" + finding + ")";
}
