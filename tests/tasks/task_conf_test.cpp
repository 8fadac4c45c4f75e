#include "config/task_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"
#include "support/user_home.h"

namespace {

const char kMinimalTask[] = R"({"task_id": 4, "local_root": "/Public/sync",
    "remote_root": "root-id", "local_root_path": "/Public/sync", "remote_root_path": "/Cloud",
    "delete_remote": true, "delete_local": false, "sync_abuse": false, "trans_gdoc": true,
    "size_limit": 300, "sync_type": "download"})";

Json MinimalWith(const std::string& key, const std::string& text) {
    Json value = Json::ParseString(kMinimalTask);
    value.AddObject(key, Json::ParseString(text));
    return value;
}

TEST(TaskConfJson, TaskWithoutFilterGetsTheDefaults) {
    TaskConf conf{Json::ParseString(kMinimalTask)};
    EXPECT_EQ(conf.iTaskID, 4);
    EXPECT_EQ(conf.strRemoteRootPath, "/Cloud");
    EXPECT_EQ(conf.i64SizeLimit, 300);
    EXPECT_TRUE(conf.bDownload);
    EXPECT_FALSE(conf.bUpload);
    EXPECT_FALSE(conf.bDeleteLocal);
    EXPECT_TRUE(conf.bTransGdoc);
    EXPECT_EQ(conf.setNameFilter, TaskConf::DefaultFilterNames);
    EXPECT_EQ(conf.mapPathFilter, (std::map<std::string, bool>{{"/", true}}));

    // Written back, it gains the filter, in the file's key order and json-c's spaced form.
    EXPECT_EQ(conf.GetJson().ToJsonString(false),
              R"({ "task_id": 4, "local_root": "\/Public\/sync", "remote_root": "root-id", )"
              R"("local_root_path": "\/Public\/sync", "remote_root_path": "\/Cloud", )"
              R"("delete_remote": true, "delete_local": false, "sync_abuse": false, )"
              R"("trans_gdoc": true, "size_limit": 300, "filter": { "name": [ "#Recycle", )"
              R"(".@*", ".tarnwell", ".~*", "Thumbs.db", "desktop.ini", "tmp_file*", "~$*" ], )"
              R"("include_path": [ "\/" ], "exclude_path": [ ], "user_define": [ ] }, )"
              R"("sync_type": "download" })");
}

TEST(TaskConfJson, FilterRoundTripsAndBothListsMeanIncluded) {
    Json value = MinimalWith("filter", R"({"name": ["*.bak"], "user_define": ["*.bak"],
        "exclude_path": ["/a", "/b", "/Both"], "include_path": ["/a/c", "/Both"]})");
    value.AddObject("sync_type", Json("upload"));
    TaskConf conf(value);
    EXPECT_EQ(conf.mapPathFilter,
              (std::map<std::string, bool>{
                  {"/a", false}, {"/b", false}, {"/Both", true}, {"/a/c", true}}));
    EXPECT_TRUE(conf.setNameFilter.count("*.bak"));
    EXPECT_TRUE(conf.setNameFilter.count("Thumbs.db"));  // defaults always join
    EXPECT_EQ(conf.setUserDefine, (std::set<std::string>{"*.bak"}));
    EXPECT_TRUE(conf.bUpload);
    EXPECT_FALSE(conf.bDownload);

    Json written = conf.GetJson();
    EXPECT_EQ(written["filter"]["include_path"].ToJsonString(false), R"([ "\/Both", "\/a\/c" ])");
    EXPECT_EQ(written["filter"]["exclude_path"].ToJsonString(false), R"([ "\/a", "\/b" ])");
    TaskConf again(written);
    EXPECT_EQ(again.GetJson().ToJsonString(false), written.ToJsonString(false));
}

TEST(TaskConfJson, BadRecordsAreRefused) {
    auto expectCode = [](const Json& value, int code, const std::string& text) {
        try {
            TaskConf conf(value);
            ADD_FAILURE() << "accepted " << value.ToJsonString(false);
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), code);
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    };
    for (const char* key : {"task_id", "local_root", "delete_local", "size_limit", "sync_type"}) {
        Json value = Json::ParseString(kMinimalTask);
        json_object* node = value.GetJsonC();
        json_object_object_del(node, key);
        json_object_put(node);
        expectCode(value, 59, std::string("Key not exist '") + key + "'.");
    }
    for (const char* type : {"\"Two_Way\"", "\"\"", "\"both\""}) {
        expectCode(MinimalWith("sync_type", type), 22, "sync_type");
    }
    EXPECT_THROW(TaskConf(MinimalWith("delete_remote", "1")), std::runtime_error);
    EXPECT_THROW(TaskConf(MinimalWith("local_root", "7")), std::runtime_error);
    EXPECT_THROW(TaskConf(MinimalWith("filter", R"({"name": "Thumbs.db"})")), std::runtime_error);
    EXPECT_THROW(TaskConf(MinimalWith("filter", R"({"exclude_path": [1]})")), std::runtime_error);

    TaskConf neither;
    neither.bDownload = false;
    neither.bUpload = false;
    try {
        neither.GetJson();
        ADD_FAILURE() << "wrote a task without a direction";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 22);
    }
}

struct PathCase {
    std::string path;
    bool bIncluded;
};

struct PathFilterCase {
    const char* name;
    const char* service;  // null: SetServiceFilter never called
    std::map<std::string, bool> filter;
    std::vector<PathCase> paths;
};

TEST(TaskConfFilters, PathFilterDecisions) {
    // "Café" precomposed (NFC) and decomposed (e + combining acute).
    const std::string cafeNfc = "/Caf\xc3\xa9";
    const std::string cafeNfd = "/Cafe\xcc\x81";
    const std::vector<PathFilterCase> cases = {
        {"nothing listed on the way up is included",
         nullptr,
         {{"/a", false}},
         {{"/b", true}, {"/a", false}, {"/a/c", false}, {"/", true}, {"name", true}}},
        {"nearest listed ancestor decides",
         nullptr,
         {{"/a", false}, {"/a/c", true}},
         {{"/a/c/d", true}, {"/a/c", true}, {"/a/x", false}, {"/a/cd", false}}},
        {"root excluded",
         nullptr,
         {{"/", false}, {"/a/b", true}},
         {{"/x", false}, {"/a", false}, {"/a/b/c", true}}},
        {"capitals on a case-sensitive service",
         "googledrive",
         {{"/Photos", false}},
         {{"/Photos", false}, {"/Photos/2024/x.jpg", false}, {"/photos", true}}},
        {"capitals without a service",
         nullptr,
         {{"/Photos", false}, {"/docs", false}},
         {{"/Photos/a", false}, {"/Docs", true}, {"/docs/a", false}}},
        {"case ignored where the service ignores it",
         "onedrive",
         {{"/Photos", false}, {"/photos/Keep", true}},
         {{"/photos/x", false}, {"/PHOTOS/keep/y", true}, {"/Other", true}}},
        {"lumora folds case without NFC",
         "lumora",
         {{"/Docs", false}},
         {{"/DOCS/a", false}, {cafeNfd, true}}},
        {"NFC where the service needs it",
         "dropbox",
         {{cafeNfc, false}},
         {{cafeNfd + "/x", false}, {cafeNfc, false}, {"/CAF\xc3\x89", false}}},
        {"no NFC where the service does not",
         "googledrive",
         {{cafeNfc, false}},
         {{cafeNfd + "/x", true}, {cafeNfc + "/x", false}}},
    };
    for (const auto& c : cases) {
        TaskConf conf;
        conf.mapPathFilter = c.filter;
        if (c.service) conf.SetServiceFilter(c.service);
        for (const auto& p : c.paths) {
            EXPECT_EQ(conf.CheckPathFilter(p.path), p.bIncluded) << c.name << ": " << p.path;
        }
    }
    EXPECT_THROW(TaskConf().CheckPathFilter(""), std::runtime_error);
}

// The keys are put in the service's form once; a filter changed afterwards still decides.
TEST(TaskConfFilters, PathFilterChangedAfterTheServiceWasSetStillDecides) {
    TaskConf conf;
    conf.mapPathFilter = {{"/", true}, {"/Photos", false}};
    conf.SetServiceFilter("onedrive");
    EXPECT_FALSE(conf.CheckPathFilter("/PHOTOS/a"));
    conf.mapPathFilter["/photos/Keep"] = true;
    EXPECT_TRUE(conf.CheckPathFilter("/Photos/KEEP/b"));
    conf.mapPathFilter.erase("/Photos");
    EXPECT_TRUE(conf.CheckPathFilter("/PHOTOS/a"));

    TaskConf loaded;
    loaded.SetServiceFilter("onedrive");
    loaded.FromJson(MinimalWith("filter", R"({"exclude_path": ["/Docs"]})"));
    EXPECT_FALSE(loaded.CheckPathFilter("/docs/x"));
}

TEST(TaskConfFilters, NameFilterDecisions) {
    struct NameCase {
        std::set<std::string> extra;
        const char* service;
        std::string path;
        bool bPasses;
    };
    const std::vector<NameCase> cases = {
        {{}, nullptr, "/a/thumbs.db", false},
        {{}, nullptr, "/a/Thumbs.db/b", false},
        {{}, nullptr, "/#RECYCLE/x", false},
        {{}, nullptr, "/a/my thumbs.db", true},
        {{}, nullptr, "/a/thumbs.dbx", true},
        {{}, nullptr, "thumbs.db", true},  // a bare name meets only entries opening with "*"
        {{}, nullptr, "/a/.@tarnwell_temp_12/b", false},
        {{}, nullptr, "/a/tmp_file123", false},
        {{}, nullptr, "/a/my_tmp_file", true},
        {{}, nullptr, "/~$report.docx", false},
        {{}, nullptr, "/docs/readme", true},
        {{}, nullptr, "", false},
        {{"*.tmp"}, nullptr, "/x/Report.TMP", false},
        {{"*.tmp"}, nullptr, "Report.tmp", false},
        {{"*.tmp"}, nullptr, "/x/a.tmp.keep", true},
        {{"a*b"}, nullptr, "/x/A*B", false},  // a "*" inside is an ordinary character
        {{"a*b"}, nullptr, "/x/axb", true},
        {{"*cache*"}, nullptr, "/x/MyCacheDir/y", false},
        {{"*"}, nullptr, "/anything", false},
        {{""}, nullptr, "/anything", true},
        {{}, "dropbox", "/x/.DS_Store", false},
        {{}, "dropbox", "/.dropbox.cache/y", false},
        {{}, "dropbox", "/.dropbox.attr", false},
        {{}, "dropbox", "/x/upload.tmp", false},
        {{}, "googledrive", "/x/.DS_Store", true},
        {{}, "googledrive", "/x/upload.tmp", true},
    };
    for (const auto& c : cases) {
        TaskConf conf;
        conf.setNameFilter.insert(c.extra.begin(), c.extra.end());
        if (c.service) conf.SetServiceFilter(c.service);
        EXPECT_EQ(conf.CheckNameFilter(c.path), c.bPasses)
            << c.path << " with " << (c.service ? c.service : "no service");
    }
}

class TaskFiles : public UserHome {
  protected:
    std::string TaskDir() const { return ConnectionsDir() + "/1/tasks"; }

    TaskConf Named(const std::string& root) {
        TaskConf conf;
        conf.strLocalRoot = root;
        return conf;
    }

    std::vector<int> ListedIds() {
        std::vector<int> ids;
        for (const auto& conf : TaskConf::GetTaskList(strUser, 1)) ids.push_back(conf.iTaskID);
        return ids;
    }
};

TEST_F(TaskFiles, TasksAreAddedStoredListedAndRemoved) {
    EXPECT_EQ(TaskConf::GetTaskDir(strUser, 1), TaskDir());
    EXPECT_TRUE(TaskConf::GetTaskList(strUser, 1).empty());  // no folder at all

    TaskConf first = Named("/Public/one");
    TaskConf::AddNewTask(first, strUser, 1);
    EXPECT_EQ(first.iTaskID, 1);
    struct stat st;
    ASSERT_EQ(stat(TaskDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);  // made as the user
    ASSERT_EQ(stat((TaskDir() + "/1.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);

    TaskConf second = Named("/Public/two");
    TaskConf::AddNewTask(second, strUser, 1);
    EXPECT_EQ(second.iTaskID, 2);
    TaskConf third = Named("/Public/three");
    TaskConf::AddNewTask(third, strUser, 1);
    EXPECT_EQ(third.iTaskID, 3);

    second.bUpload = false;
    TaskConf::SetUserConnectionTask(second, strUser, 1);
    TaskConf read = TaskConf::GetUserConnectionTask(strUser, 1, 2);
    EXPECT_EQ(read.strLocalRoot, "/Public/two");
    EXPECT_FALSE(read.bUpload);
    TaskConf loaded;
    loaded.Load(TaskDir() + "/3.conf");
    EXPECT_EQ(loaded.strLocalRoot, "/Public/three");

    // Gaps are never filled: removing task 2 leaves 3 as the highest.
    TaskConf::RemoveTask(2, strUser, 1);
    TaskConf fourth;
    TaskConf::AddNewTask(fourth, strUser, 1);
    EXPECT_EQ(fourth.iTaskID, 4);
    EXPECT_EQ(ListedIds(), (std::vector<int>{1, 3, 4}));
}

TEST_F(TaskFiles, ListIsInByteOrderAndIdsFollowTheHighest) {
    MakeOwnedDir(strHome + "/.tarnwell");
    MakeOwnedDir(ConnectionsDir());
    MakeOwnedDir(ConnectionsDir() + "/1");
    MakeOwnedDir(TaskDir());
    for (int id : {2, 10, 1}) {
        TaskConf conf;
        conf.iTaskID = id;
        TaskConf::SetUserConnectionTask(conf, strUser, 1);
    }
    EXPECT_EQ(ListedIds(), (std::vector<int>{1, 10, 2}));
    TaskConf next;
    TaskConf::AddNewTask(next, strUser, 1);
    EXPECT_EQ(next.iTaskID, 11);

    // One broken file fails the whole list.
    WriteTextFile(TaskDir() + "/5.conf", "{ not json");
    EXPECT_THROW(TaskConf::GetTaskList(strUser, 1), std::runtime_error);
}

TEST_F(TaskFiles, RemovingTaskOneLeavesTasksTenAndEleven) {
    TaskConf conf;
    TaskConf::AddNewTask(conf, strUser, 1);
    const std::vector<std::string> ofOne = {"1.conf", "1.failed_list", "1.failed_list_lock",
                                            "1.db",   "1.db-wal",      "1.cursor.json"};
    const std::vector<std::string> others = {"10.conf", "11.conf", "10.failed_list", "11.db",
                                             "1",       "21.conf", "x1.conf"};
    for (const auto& name : ofOne) WriteTextFile(TaskDir() + "/" + name, "{}");
    for (const auto& name : others) WriteTextFile(TaskDir() + "/" + name, "{}");
    TaskConf::RemoveTask(1, strUser, 1);
    for (const auto& name : ofOne) {
        EXPECT_NE(access((TaskDir() + "/" + name).c_str(), F_OK), 0) << name;
    }
    for (const auto& name : others) {
        EXPECT_EQ(access((TaskDir() + "/" + name).c_str(), F_OK), 0) << name;
    }
    TaskConf::RemoveTask(7, strUser, 1);  // nothing to remove: no failure
    TaskConf::RemoveTask(1, strUser, 9);  // no such folder: no failure
}

TEST_F(TaskFiles, FailedMkdirRaisesCode30AndWritesNothing) {
    MakeOwnedDir(strHome + "/.tarnwell");
    MakeOwnedDir(ConnectionsDir());
    WriteTextFile(ConnectionsDir() + "/1", "a file where the connection folder belongs");
    TaskConf conf;
    try {
        TaskConf::AddNewTask(conf, strUser, 1);
        FAIL() << "mkdir below a file succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 30);
        EXPECT_NE(std::string(e.what()).find("Mkdir failed"), std::string::npos);
    }
    EXPECT_EQ(conf.iTaskID, 1);
}

}  // namespace
