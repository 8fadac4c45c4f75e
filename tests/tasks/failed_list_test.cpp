/*
 * Checks how lists of failed transfers become JSON, are saved one file per task, are read back for
 * one task or a whole connection, and are removed. The tests work on real files in a task folder
 * that the fixture creates, with a lock file beside each saved list. Some save through the class
 * and compare the exact text, others write the text by hand and load it, so a fault in one
 * direction cannot hide behind the other. The last test holds a list's lock itself and uses the
 * fake clock's sleep hook to decide when a waiting reader may go on.
 */
#include "config/failed_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "base/autofd.h"
#include "config/task_conf.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/user_home.h"

namespace {

// Keeps order and duplicates, so comparing the result checks the sequence of a list and not only
// its members.
std::vector<std::string> Paths(const std::vector<FailedFileInfo>& list) {
    std::vector<std::string> paths;
    for (const auto& info : list) paths.push_back(info.strPath);
    return paths;
}

TEST(FailedFileInfoJson, FourKeysStoredWeightNever) {
    // The size does not fit in 32 bits, and the weight 7 must not turn up in the text.
    FailedFileInfo info("/a/b.txt", "upload", 5000000000L, "quota \"full\"", 7);
    EXPECT_EQ(info.GetJson().ToJsonString(false),
              R"({ "path": "\/a\/b.txt", "type": "upload", "size": 5000000000, )"
              R"("error_msg": "quota \"full\"" })");

    FailedFileInfo read(Json::ParseString(
        R"({"path": "/x", "type": "download", "size": 3, "error_msg": "e", "extra": 1})"));
    EXPECT_EQ(read.strPath, "/x");
    EXPECT_EQ(read.strType, "download");
    EXPECT_EQ(read.i64Size, 3);
    EXPECT_EQ(read.iFailedCount, 0);

    // The weight 7 of the source is not in its JSON, so reading into a used object replaces the
    // stored fields and leaves the 4.
    read.iFailedCount = 4;
    read.FromJson(info.GetJson());
    EXPECT_EQ(read.iFailedCount, 4);  // left as it was
    EXPECT_EQ(read.strErrorMsg, "quota \"full\"");

    // Caught by hand because EXPECT_THROW cannot look at the error code.
    try {
        FailedFileInfo(Json::ParseString(R"({"path": "/x", "type": "upload", "error_msg": ""})"));
        ADD_FAILURE() << "accepted without size";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 59);
    }
    // A key of the wrong type also throws. std::system_error derives from std::runtime_error, so
    // this check would accept either.
    EXPECT_THROW(FailedFileInfo(Json::ParseString(
                     R"({"path": 1, "type": "upload", "size": 1, "error_msg": ""})")),
                 std::runtime_error);
}

class FailedLists : public UserHome {
  protected:
    void SetUp() override {
        UserHome::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be tested here before a task is made.
        if (IsSkipped() || HasFatalFailure()) return;
        TaskConf conf;
        TaskConf::AddNewTask(conf, strUser, 1);  // makes the task folder as the user
    }

    std::string TaskDir() const { return TaskConf::GetTaskDir(strUser, 1); }
    std::string ListFile(int task) const {
        return TaskDir() + "/" + std::to_string(task) + ".failed_list";
    }
};

TEST_F(FailedLists, SavedListsLoadBackWithoutWeights) {
    FailedFileInfo::SaveList(strUser, 1, 1, {});
    EXPECT_EQ(ReadTextFile(ListFile(1)), "[]");
    EXPECT_TRUE(FailedFileInfo::LoadList(strUser, 1, 1).empty());

    // Weights other than zero make the zeros after loading meaningful, and "/b" before "/a" would
    // expose any sorting.
    FailedFileInfo::SaveList(
        strUser, 1, 1,
        {FailedFileInfo("/b", "upload", 2, "e1", 3), FailedFileInfo("/a", "download", 1, "e2", 5)});
    EXPECT_EQ(ReadTextFile(ListFile(1)),
              R"([{"path":"\/b","type":"upload","size":2,"error_msg":"e1"},)"
              R"({"path":"\/a","type":"download","size":1,"error_msg":"e2"}])");
    auto loaded = FailedFileInfo::LoadList(strUser, 1, 1);
    EXPECT_EQ(Paths(loaded), (std::vector<std::string>{"/b", "/a"}));  // saved order
    for (const auto& info : loaded) EXPECT_EQ(info.iFailedCount, 0);

    // The list belongs to the connection's user, like the folder it lives in.
    struct stat st;
    ASSERT_EQ(stat(ListFile(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
}

TEST_F(FailedLists, BrokenListsGiveWhatWasReadBeforeTheFault) {
    EXPECT_TRUE(FailedFileInfo::LoadList(strUser, 1, 5).empty());  // no file: no error

    const std::string good = R"({"path": "/ok", "type": "upload", "size": 1, "error_msg": ""})";
    // In the first case a good entry follows the broken one and is still not returned: reading
    // stops at the fault. Text that does not parse gives nothing, even with a complete entry at
    // its start.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"[" + good + R"(, {"path": "/no-size", "type": "upload", "error_msg": ""}, )" + good + "]",
         {"/ok"}},
        {"[" + good + R"(, {"path": "/x", "type": 2, "size": 1, "error_msg": ""}])", {"/ok"}},
        {"[" + good + ", 7]", {"/ok"}},
        {good, {}},        // not an array
        {"[" + good, {}},  // not JSON
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        WriteTextFile(ListFile(2), text);
        EXPECT_EQ(Paths(FailedFileInfo::LoadList(strUser, 1, 2)), expected) << text;
    }
}

TEST_F(FailedLists, ConnectionListsReadEveryTaskInOrder) {
    EXPECT_TRUE(FailedFileInfo::LoadConnectionList(strUser, 1).empty());
    EXPECT_TRUE(FailedFileInfo::LoadConnectionList(strUser, 9).empty());  // no folder

    FailedFileInfo::SaveList(strUser, 1, 2, {FailedFileInfo("/two", "upload", 1, "")});
    FailedFileInfo::SaveList(strUser, 1, 10, {FailedFileInfo("/ten", "upload", 1, "")});
    FailedFileInfo::SaveList(
        strUser, 1, 1,
        {FailedFileInfo("/one-a", "upload", 1, ""), FailedFileInfo("/one-b", "download", 1, "")});
    // The fault in this list costs only its own remaining entries, and the garbage in the next
    // adds nothing and stops nothing.
    WriteTextFile(ListFile(3),
                  "[{\"path\": \"/three\", \"type\": \"upload\", \"size\": 1, "
                  "\"error_msg\": \"\"}, {\"broken\": true}]");
    WriteTextFile(ListFile(4), "garbage");
    // Tasks come in the text order of their file names, not by number: "1." sorts before "10"
    // because '.' precedes '0', and "10" sorts before "2".
    EXPECT_EQ(Paths(FailedFileInfo::LoadConnectionList(strUser, 1)),
              (std::vector<std::string>{"/one-a", "/one-b", "/ten", "/two", "/three"}));
}

TEST_F(FailedLists, RemoveListDeletesListsAndLocksOnly) {
    FailedFileInfo::RemoveList(strUser, 1);  // nothing there: nothing happens
    FailedFileInfo::SaveList(strUser, 1, 1, {FailedFileInfo("/a", "upload", 1, "")});
    FailedFileInfo::SaveList(strUser, 1, 2, {});
    // Without a lock file here, its absence after the removal would prove nothing.
    ASSERT_EQ(access((ListFile(1) + "_lock").c_str(), F_OK), 0);

    FailedFileInfo::RemoveList(strUser, 1);
    for (int task : {1, 2}) {
        EXPECT_NE(access(ListFile(task).c_str(), F_OK), 0);
        EXPECT_NE(access((ListFile(task) + "_lock").c_str(), F_OK), 0);
    }
    // The task's other file in the same folder has to survive.
    EXPECT_EQ(access((TaskDir() + "/1.conf").c_str(), F_OK), 0);
    EXPECT_TRUE(FailedFileInfo::LoadConnectionList(strUser, 1).empty());
}

TEST_F(FailedLists, ListsWaitForTheirLockHeldElsewhere) {
    FakeClock clock;
    // Creates the lock file too, which the open below needs since it does not pass O_CREAT.
    FailedFileInfo::SaveList(strUser, 1, 1, {FailedFileInfo("/old", "upload", 1, "")});
    // A lock of our own on a second descriptor stands for another process: flock locks
    // belong to the open file, not to the process.
    AutoFD other(open((ListFile(1) + "_lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(other.fd, 0);
    ASSERT_EQ(flock(other.fd, LOCK_EX), 0);

    try {
        FailedFileInfo::SaveList(strUser, 1, 1, {FailedFileInfo("/new", "upload", 1, "")});
        FAIL() << "wrote while the list was locked";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 11);
    }
    // Unlike broken content, a lock that cannot be had is reported as an error and not as an empty
    // list.
    EXPECT_THROW(FailedFileInfo::LoadConnectionList(strUser, 1), std::system_error);
    EXPECT_THROW(FailedFileInfo::RemoveList(strUser, 1), std::system_error);
    EXPECT_EQ(access(ListFile(1).c_str(), F_OK), 0);

    // The reader waits for the writer to finish, then reads what it wrote. The hook runs
    // while the reader acts as the user, so the path is known beforehand.
    int before = clock.SleepCount();
    const std::string listFile = ListFile(1);
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        // At the fifth sleep the new list is written first and the lock dropped after, as closing
        // the descriptor ends the flock. The other order could let the reader see "/old".
        if (clock.SleepCount() - before == 5 && other.fd >= 0) {
            FailedFileInfo info("/written-meanwhile", "download", 2, "");
            Json list(Json::Array);
            list.ArrayAdd(info.GetJson());
            list.ToFile(listFile);
            other.Close();
        }
    });
    EXPECT_EQ(Paths(FailedFileInfo::LoadList(strUser, 1, 1)),
              (std::vector<std::string>{"/written-meanwhile"}));
    // The reader gets the lock on its first try after the release, with no sixth sleep.
    EXPECT_EQ(clock.SleepCount() - before, 5);
}

}  // namespace
