/*
 * Lets a test drive a sync task's decisions by hand, against a real local folder and an in-memory
 * remote. A test first changes one side, then records that change into the index, and then passes
 * the flagged rows to the task's Sync. Transfers may outlast that call, so WaitIdle comes before a
 * look at files, rows or the event log. Paths are relative to the task's root and start with a
 * slash.
 */
#include "engine_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "base/sqlite.h"
#include "index/path_rules.h"

void EngineTest::SetUp() {
    SyncTaskTest::SetUp();
    strHashType = "MD5";
    Task().Initial();
    // Set by hand, because the task is initialised here but not started: the tests call Sync
    // themselves and it has to see a running task.
    upTask->bTaskRunning = true;
}

void EngineTest::TearDown() {
    // Faults go first, so that the base teardown does not run into one that a test left set.
    memory.ClearFaults();
    SyncTaskTest::TearDown();
}

void EngineTest::WriteLocal(const std::string& id, const std::string& content, int64_t mtime) {
    const std::string path = strLocalRoot + id;
    {
        // The inner scope closes the stream before the time is set; a later flush would move the
        // modification time to the present.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void EngineTest::MakeLocalFolder(const std::string& id) {
    ASSERT_EQ(mkdir((strLocalRoot + id).c_str(), 0755), 0) << id;
}

std::string EngineTest::ReadLocal(const std::string& id) const {
    // A missing file reads as "", just like an empty one; LocalExists tells them apart.
    std::ifstream in(strLocalRoot + id, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool EngineTest::LocalExists(const std::string& id) const {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as present.
    return lstat((strLocalRoot + id).c_str(), &st) == 0;
}

std::string EngineTest::RemoteFolder(const std::string& path) {
    // The parent has to exist on the remote already: "/p/x" becomes the name "x" under the id of
    // "/p".
    return memory.AddFolder(Basename(path), RemoteId(Dirname(path)));
}

std::string EngineTest::RemoteFile(const std::string& path, const std::string& content,
                                   int64_t mtime) {
    return memory.AddFile(Basename(path), RemoteId(Dirname(path)), content, mtime);
}

std::string EngineTest::RemoteId(const std::string& path) const {
    // The task's remote root is /sync, so "/f" is looked up as "/sync/f"; the root is a case of
    // its own to avoid "/sync/".
    return memory.FindByPath(path == "/" ? "/sync" : "/sync" + path);
}

void EngineTest::RecordLocal(const std::string& id, const std::string& from) {
    // The state is read from the disk now, so the change has to be made before this call; a
    // missing file is recorded as a deletion.
    std::unique_ptr<FileInfo> info = T().pLocalFS->GetFileInfo(id);
    if (info->IsDeleted()) {
        Db().DeleteLocalFileFromDB(id);
    } else {
        Db().UpdateLocalFile(info.get(), from);
    }
}

// Takes an id and not a path, so that an entry can still be recorded after it was deleted or
// renamed.
void EngineTest::RecordRemote(const std::string& remoteId) {
    std::unique_ptr<FileInfo> info = memory.GetFileInfo(remoteId);
    if (info->IsDeleted()) {
        Db().DeleteRemoteFileFromDB(remoteId);
    } else {
        Db().UpdateRemoteFile(info.get(), "");
    }
}

// A null content makes a folder, any other a file with that content on both sides.
void EngineTest::InStep(const std::string& path, const std::string* content) {
    std::string remoteId;
    if (content) {
        WriteLocal(path, *content);
        remoteId = RemoteFile(path, *content);
    } else {
        MakeLocalFolder(path);
        remoteId = RemoteFolder(path);
    }
    RecordLocal(path);
    RecordRemote(remoteId);
    // The local side's first hash, as the indexer takes it for a file new to it.
    if (content) {
        std::unique_ptr<FileInfo> info = T().pLocalFS->GetFileInfo(path);
        info->GetHashValue(strHashType);
        Db().UpdateLocalFile(info.get(), "");
    }
    // Comes last, after the records above, so that DecideAll later finds only what the test
    // changes from here on.
    Db().SetChangedStatus(path);
}

EngineTest::Row EngineTest::RowOf(const std::string& path) {
    return Db().GetTableInfoByPath(path);
}

bool EngineTest::HasRow(const std::string& path) {
    return !Db().BoundQuery("SELECT PATH FROM file_table WHERE PATH_KEY=?;", {Make_Path_Key(path)})
                .empty();
}

std::vector<std::string> EngineTest::DecideAll() {
    std::vector<std::string> errors;
    SqliteResult rows = Db().FormatQuery(
        "SELECT * FROM file_table WHERE L_CHANGED=1 OR R_CHANGED=1 ORDER BY PATH_KEY;");
    for (auto& row : rows) {
        // One row's exception is kept as text and the remaining rows are still decided.
        try {
            T().Sync(row);
        } catch (const std::exception& e) {
            errors.push_back(e.what());
        }
    }
    return errors;
}

bool EngineTest::Decide(const std::string& path) {
    Row row = RowOf(path);
    // Unlike in DecideAll, an exception reaches the caller.
    return T().Sync(row);
}

void EngineTest::WaitIdle() {
    // Polls for up to 30 seconds, 3000 rounds of 10 ms. The assertion below then fails the test if
    // work is left, but returns only from this helper.
    for (int i = 0; i < 3000 && !transManager.GetPathFromTaskID(conf.iTaskID).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(transManager.GetPathFromTaskID(conf.iTaskID).empty());
}

std::vector<EngineTest::LogRow> EngineTest::LogRows() {
    std::vector<LogRow> rows;
    for (auto& row : upLogDB->SendQuery(
             "SELECT STATUS, EVENT_TYPE, FILE_TYPE, INFO, MSG FROM log ORDER BY LID;")) {
        std::string info = row["INFO"];
        // Rows name the entry joined with the task's local root; tests compare the path.
        if (info.rfind(conf.strLocalRoot, 0) == 0) info = info.substr(conf.strLocalRoot.size());
        rows.push_back({row["STATUS"], row["EVENT_TYPE"], row["FILE_TYPE"], info, row["MSG"]});
    }
    return rows;
}

int EngineTest::Weight(const std::string& path) {
    // The lock is needed because transfers may record failures from other threads; a path without
    // one gives 0.
    std::lock_guard<std::recursive_mutex> guard(T().mutexFailed);
    auto found = T().mFailed.find(path);
    return found == T().mFailed.end() ? 0 : found->second.iFailedCount;
}
