#pragma once
// A prepared sync task whose local indexer runs on a thread of its own over a temporary local
// root, with the real watcher and the real index, on the process's scaled clock (a second of
// the task passes in a millisecond). The local side counts the folders it lists.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "index/path_rules.h"
#include "storage/local_fs.h"
#include "synctask/run_fixture.h"

class CountingLocalFS : public LocalFS {
  public:
    using LocalFS::ListFolder;
    using LocalFS::LocalFS;

    std::unique_ptr<FileList> ListFolder(std::string id) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> guard(mutexListed);
            vecListed.push_back(id);
            // Root reads every folder, so a refusal is made here.
            if (setDenied.count(id)) throw std::system_error(EACCES, std::system_category());
            hook = onList;
        }
        if (hook) hook(id);
        return LocalFS::ListFolder(id);
    }

    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override {
        {
            std::lock_guard<std::mutex> guard(mutexListed);
            vecRead.push_back(id);
        }
        return LocalFS::GetFileInfo(std::move(id));
    }

    // The entries read by their path (GetFileInfo) since the last call.
    std::set<std::string> TakeRead() {
        std::lock_guard<std::mutex> guard(mutexListed);
        std::set<std::string> read(vecRead.begin(), vecRead.end());
        vecRead.clear();
        return read;
    }
    std::set<std::string> TakeListed() {
        std::lock_guard<std::mutex> guard(mutexListed);
        std::set<std::string> listed(vecListed.begin(), vecListed.end());
        vecListed.clear();
        return listed;
    }
    void Deny(const std::string& id) {
        std::lock_guard<std::mutex> guard(mutexListed);
        setDenied.insert(id);
    }
    void OnList(std::function<void(const std::string&)> hook) {
        std::lock_guard<std::mutex> guard(mutexListed);
        onList = std::move(hook);
    }

  private:
    std::mutex mutexListed;
    std::vector<std::string> vecListed;
    std::vector<std::string> vecRead;
    std::set<std::string> setDenied;
    std::function<void(const std::string&)> onList;
};

class LocalIndexTest : public SyncRunTest {
  protected:
    using Row = std::map<std::string, std::string>;
    // The time that the sample tree's entries carry, far from any time a test makes.
    static constexpr int64_t kOld = 1000000;

    void TearDown() override {
        Stop();
        SyncRunTest::TearDown();
    }

    // The task prepared over the counting local side; the index is bound to both roots.
    void Prepare() {
        Task();
        auto fs = std::make_unique<CountingLocalFS>(strLocalRoot);
        pFS = fs.get();
        upTask->upLocalFS = std::move(fs);
        upTask->pLocalFS = pFS;
        upTask->Initial();
    }

    void Start() {
        upTask->bTaskRunning = true;
        upTask->bLocalIndexed = false;
        fIndexer = std::async(std::launch::async, [this] { upTask->IndexLocal(); });
    }
    // Ends the run; what ended it ("" when the indexer returned).
    std::string Stop() {
        if (!fIndexer.valid()) return "";
        upTask->bTaskRunning = false;
        return Outcome();
    }
    // The run's end: "" when it returned, else the text of what it raised (a system error's
    // text ends with the system's description of its code).
    std::string Outcome() {
        try {
            fIndexer.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    bool Ended() {
        return fIndexer.valid() &&
               fIndexer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Starts a run and waits for its tree index.
    void RunTreeIndex() {
        Start();
        ASSERT_TRUE(WaitFor([&] { return upTask->bLocalIndexed || Ended(); }));
        ASSERT_FALSE(Ended()) << Outcome();
    }

    std::string Abs(const std::string& id) const { return strLocalRoot + id; }
    void MakeFolder(const std::string& id) { ASSERT_EQ(mkdir(Abs(id).c_str(), 0755), 0) << id; }
    void Write(const std::string& id, const std::string& content) {
        WriteTextFile(Abs(id), content);
    }
    void Stamp(const std::string& id, int64_t mtime = kOld) {
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, Abs(id).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << id;
    }

    // /a/b/d.txt, /a/e.txt, /c/f.txt, /top.txt and a folder of a name that is never listed,
    // every entry stamped with kOld.
    void BuildTree() {
        for (const char* folder : {"/a", "/a/b", "/c", "/#Recycle"}) MakeFolder(folder);
        for (const char* file : {"/a/b/d.txt", "/a/e.txt", "/c/f.txt", "/top.txt", "/#Recycle/r"}) {
            Write(file, std::string("content of ") + file);
            Stamp(file);
        }
        for (const char* folder : {"/a/b", "/a", "/c", "/#Recycle"}) Stamp(folder);
    }

    // The row filed under `path`; empty when there is none.
    Row RowOf(const std::string& path) {
        SqliteResult rows = upTask->upFileDB->BoundQuery(
            "SELECT * FROM file_table WHERE PATH_KEY = ?;", {Make_Path_Key(path)});
        return rows.empty() ? Row() : rows[0];
    }
    bool HasLiveRow(const std::string& path) {
        Row row = RowOf(path);
        return !row["L_ID"].empty() && row["L_DELETED"] == "0";
    }
    int Count(const std::string& condition) {
        SqliteResult rows = upTask->upFileDB->FormatQuery(
            "SELECT COUNT(*) AS N FROM file_table WHERE %s;", condition.c_str());
        return std::stoi(rows[0]["N"]);
    }

    CountingLocalFS* pFS = nullptr;
    std::future<void> fIndexer;
};
