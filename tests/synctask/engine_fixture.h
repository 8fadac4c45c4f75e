#pragma once
// A prepared sync task over a temporary local root and the in-memory remote side, with what
// the indexers would do done by hand: a recorder that puts either side's entries into the
// index, a helper that decides every changed row in key order, and a wait for the task's
// transfers.

#include <map>
#include <string>
#include <vector>

#include "sync_task_fixture.h"

class EngineTest : public SyncTaskTest {
  public:
    using Row = std::map<std::string, std::string>;
    struct LogRow {
        std::string strStatus, strEvent, strFileType, strPath, strMessage;
    };

    void SetUp() override;
    void TearDown() override;

    using SyncTaskTest::strLocalRoot;

    SyncTask& T() { return *upTask; }
    MemoryFileSystem& Memory() { return memory; }
    FileDB& Db() { return *upTask->upFileDB; }

    // What a case keeps between its set-up and its check (an id, say).
    std::string strSaved;

    // Local side, by local id ("/a/b").
    void WriteLocal(const std::string& id, const std::string& content, int64_t mtime = 1000);
    void MakeLocalFolder(const std::string& id);
    std::string ReadLocal(const std::string& id) const;
    bool LocalExists(const std::string& id) const;
    // Remote side, by task path; the id of the entry made.
    std::string RemoteFolder(const std::string& path);
    std::string RemoteFile(const std::string& path, const std::string& content,
                           int64_t mtime = 1000);
    std::string RemoteId(const std::string& path) const;

    // The recorder: the entry as the side holds it now goes into the index, a deletion as
    // the indexers record it; `from` is a local move's old id.
    void RecordLocal(const std::string& id, const std::string& from = "");
    void RecordRemote(const std::string& remoteId);
    // A file or folder present on both sides and in step; mtime 1000.
    void InStep(const std::string& path, const std::string* content);
    void InStepFolder(const std::string& path) { InStep(path, nullptr); }
    void InStepFile(const std::string& path, const std::string& content) { InStep(path, &content); }

    Row RowOf(const std::string& path);
    bool HasRow(const std::string& path);
    // Decides every changed row in key order; the texts of what the decisions raised.
    std::vector<std::string> DecideAll();
    // Sync of the stored row of one path.
    bool Decide(const std::string& path);
    // Until the queue lists none of the task's paths.
    void WaitIdle();
    std::vector<LogRow> LogRows();
    // The failure weight of a path, 0 when none.
    int Weight(const std::string& path);
};
