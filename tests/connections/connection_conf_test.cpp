/*
 * These tests drive ConnectionConf, and in places TaskConf, against real folders below a test
 * user's home, where each connection lives in .tarnwell/connections/<id>/connection.conf. A case
 * first lays out folders, files or links by hand, then calls the code under test and checks the
 * ids it hands out, the records it lists, or the error code it raises. Cases that need the disk
 * build on the UserHome fixture, which has to be set up before paths or users are touched, while
 * the JSON cases work on text alone. Two of the fixtures run from tables, one for choosing the
 * next id and one for links in the settings path.
 */
#include "config/connection_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "config/task_conf.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/user_home.h"

namespace {

// The text comes from the record's own GetJson, with only id and name set, so it holds every key
// that reading asks for. Tests can then spoil one key and know that nothing else is missing.
std::string ConfText(int id, const std::string& name = "n") {
    ConnectionConf conf;
    conf.iConnectionID = id;
    conf.strConnectionName = name;
    return conf.GetJson().ToJsonString(false);
}

class Connections : public UserHome {
  protected:
    void SetUp() override {
        UserHome::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the paths it prepares are used.
        if (IsSkipped() || HasFatalFailure()) return;
        MakeOwnedDir(strHome + "/.tarnwell");
        MakeOwnedDir(ConnectionsDir());
    }

    // A stored connection: the folder name and the id inside its file may differ.
    void Store(const std::string& folder, int id) {
        MakeOwnedDir(ConnectionsDir() + "/" + folder);
        WriteTextFile(ConnectionsDir() + "/" + folder + "/connection.conf", ConfText(id));
    }

    // Keeps the order in which the list was returned, which ListIsInPathByteOrder relies on.
    std::vector<int> ListedIds() {
        std::vector<int> ids;
        for (const auto& conf : ConnectionConf::GetUserConnectionList(strUser))
            ids.push_back(conf.iConnectionID);
        return ids;
    }
};

// Runs on UserHome rather than Connections, so no settings folder exists yet and the first
// AddNewConnection has to make the whole path. The chosen id comes back in the record passed in.
TEST_F(UserHome, NoSettingsFolderMeansNoConnectionsAndFirstIdIsOne) {
    EXPECT_TRUE(ConnectionConf::GetUserConnectionList(strUser).empty());
    ConnectionConf conf;
    ConnectionConf::AddNewConnection(conf, strUser);
    EXPECT_EQ(conf.iConnectionID, 1);
    ConnectionConf second;
    ConnectionConf::AddNewConnection(second, strUser);
    EXPECT_EQ(second.iConnectionID, 2);
    EXPECT_EQ(ConnectionConf::GetConnectionDir(strUser, 2), strHome + "/.tarnwell/connections/2");

    // The folders (made by mkdir as the user) and the file belong to the user; the file is
    // hers alone.
    for (const std::string& path : {strHome + "/.tarnwell", strHome + "/.tarnwell/connections/1",
                                    strHome + "/.tarnwell/connections/1/connection.conf"}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, uid) << path;
        EXPECT_EQ(st.st_gid, gid) << path;
        // Only the file's mode is pinned. The mask 07777 also covers the setuid, setgid and sticky
        // bits, so the match is exact.
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
        }
    }
    // AddNewTask fills in iTaskID, and that id names the task's file, so the path below can be
    // built only after the call.
    TaskConf task;
    task.strLocalRoot = "/Home/Sync";
    TaskConf::AddNewTask(task, strUser, 1);
    struct stat st;
    const std::string taskFile =
        strHome + "/.tarnwell/connections/1/tasks/" + std::to_string(task.iTaskID) + ".conf";
    ASSERT_EQ(stat(taskFile.c_str(), &st), 0) << taskFile;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// One row of the table: what lies in the connections folder beforehand and the id the next
// connection must get.
struct NextIdCase {
    const char* name;
    std::vector<std::pair<std::string, int>> stored;  // folder, id in its file
    std::vector<std::string> bareFolders;             // folders without connection.conf
    int iExpected;
};

// GoogleTest finds this by argument lookup and shows the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const NextIdCase& c, std::ostream* os) {
    *os << c.name;
}

class NextId : public Connections, public testing::WithParamInterface<NextIdCase> {};

// The next id is the highest counted id plus one, not the number of connections: 1, 2 and 5 give
// 6. Folder 7 holding id 3 counts neither as 7 nor as 3, so with 1 beside it the answer is 2. In
// the row with a bare folder 2, the new connection gets id 2 although that folder is already
// there.
TEST_P(NextId, IsOneMoreThanTheHighestStoredId) {
    for (const auto& [folder, id] : GetParam().stored) Store(folder, id);
    for (const auto& folder : GetParam().bareFolders) MakeOwnedDir(ConnectionsDir() + "/" + folder);
    ConnectionConf conf;
    conf.strConnectionName = "new";
    ConnectionConf::AddNewConnection(conf, strUser);
    EXPECT_EQ(conf.iConnectionID, GetParam().iExpected);
    // Reading back by the new id shows that the record was stored where lookups by id will find
    // it.
    EXPECT_EQ(ConnectionConf::GetUserConnection(strUser, conf.iConnectionID).strConnectionName,
              "new");
}

INSTANTIATE_TEST_SUITE_P(
    Table, NextId,
    testing::Values(NextIdCase{"Empty", {}, {}, 1},
                    NextIdCase{"GapsAreNotFilled", {{"1", 1}, {"2", 2}, {"5", 5}}, {}, 6},
                    NextIdCase{"FolderOfAnotherIdDoesNotCount", {{"1", 1}, {"7", 3}}, {}, 2},
                    NextIdCase{"FolderWithoutFileDoesNotCount", {{"1", 1}}, {"2"}, 2},
                    NextIdCase{"TenAfterTwo", {{"2", 2}, {"10", 10}}, {}, 11}),
    [](const testing::TestParamInfo<NextIdCase>& info) { return std::string(info.param.name); });

// Folder names are compared as bytes, not as numbers, so "10" comes before "2". Folder 3 has no
// connection.conf and is left out.
TEST_F(Connections, ListIsInPathByteOrder) {
    Store("2", 2);
    Store("10", 10);
    Store("1", 1);
    MakeOwnedDir(ConnectionsDir() + "/3");
    EXPECT_EQ(ListedIds(), (std::vector<int>{1, 10, 2}));
}

// Every call on a connection reaches it by its id: a folder named otherwise stands for no
// connection, however many such folders there are; a folder that is a link costs only itself.
TEST_F(Connections, EachIdIsListedOnceFromItsOwnFolder) {
    Store("1", 1);
    // Each copy holds a valid record with id 1 under a name other than "1". Even "01", equal as a
    // number, must not bring id 1 into the list a second time.
    for (const char* copy : {"2", "3", "01", "x"}) Store(copy, 1);
    Store("5", 5);
    const std::string aside = dir / "aside";
    MakeOwnedDir(aside);
    WriteTextFile(aside + "/connection.conf", ConfText(4));
    // The link's name and the id in the file behind it are both 4, so only its being a link can
    // keep it out of the list.
    ASSERT_EQ(symlink(aside.c_str(), (ConnectionsDir() + "/4").c_str()), 0);
    LogCapture quiet;
    EXPECT_EQ(ListedIds(), (std::vector<int>{1, 5}));
}

TEST_F(Connections, RemovingTheHighestHandsItsIdOutAgain) {
    Store("1", 1);
    Store("2", 2);
    // A file beside connection.conf checks that removal takes the folder with whatever it
    // contains.
    WriteTextFile(ConnectionsDir() + "/2/other", "x");
    ConnectionConf::RemoveConnection(2, strUser);
    struct stat st;
    EXPECT_NE(stat((ConnectionsDir() + "/2").c_str(), &st), 0);
    ConnectionConf conf;
    ConnectionConf::AddNewConnection(conf, strUser);
    // Once 2 is gone the highest id left is 1, so the next is 2 again; anything kept elsewhere
    // under a connection's id could meet a new owner.
    EXPECT_EQ(conf.iConnectionID, 2);
}

TEST_F(Connections, FailingProgramsRaiseCode30) {
    try {
        ConnectionConf::RemoveConnection(9, strUser);
        FAIL() << "removing a missing folder succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 30);
        EXPECT_NE(std::string(error.what()).find("rm failed"), std::string::npos);
    }
    // mkdir cannot make a folder below a plain file.
    ASSERT_EQ(rmdir(ConnectionsDir().c_str()), 0);
    // The rmdir above works only on an empty folder, so no connection may be stored earlier in
    // this case. The plain file in its place makes the failure come from creating the folder.
    WriteTextFile(ConnectionsDir(), "not a folder");
    ConnectionConf conf;
    try {
        ConnectionConf::AddNewConnection(conf, strUser);
        FAIL() << "mkdir below a file succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 30);
        EXPECT_NE(std::string(error.what()).find("Mkdir failed"), std::string::npos);
    }
}

TEST_F(Connections, SavedRecordReadsBackInTheFileFormat) {
    ConnectionConf conf;
    // The quotes check escaping, and the space serves the last check of this test, so the name
    // should keep exactly one.
    conf.strConnectionName = "Work \"drive\"";
    conf.iUploadBW = 100;
    conf.iDownloadBW = 200;
    conf.iLogSize = 50;
    conf.iConcurrentTransfer = 2;
    conf.schedule.day[3].bHour[5] = false;
    ConnectionConf::AddNewConnection(conf, strUser);
    // Changed after the first write, so reading 300 and not 100 proves that SetUserConnection
    // replaced the stored record.
    conf.iUploadBW = 300;
    ConnectionConf::SetUserConnection(conf, strUser);

    ConnectionConf read = ConnectionConf::GetUserConnection(strUser, conf.iConnectionID);
    EXPECT_EQ(read.GetJson().ToJsonString(false), conf.GetJson().ToJsonString(false));
    EXPECT_EQ(read.iUploadBW, 300);
    EXPECT_FALSE(read.schedule.day[3].bHour[5]);

    std::string text = ReadTextFile(ConnectionsDir() + "/1/connection.conf");
    std::vector<std::string> keys = {"connection_id", "connection_name", "upload_bw",
                                     "download_bw",   "log_size",        "concurrent_transfer",
                                     "schedule"};
    // Each search starts where the previous key was found, so a key written too early is missed
    // and the order is checked along with the presence.
    size_t at = 0;
    for (const auto& key : keys) {
        size_t found = text.find("\"" + key + "\"", at);
        ASSERT_NE(found, std::string::npos) << key << " in order in " << text;
        at = found;
    }
    // The first space in the file must be the one at offset 4 of the name. A space after an
    // earlier colon or comma would be found sooner and fail this.
    EXPECT_EQ(text.find(' '), text.find("Work ") + 4);  // the plain form
}

TEST(ConnectionConfJson, EachMissingKeyIsNamed) {
    const std::vector<std::string> keys = {
        "connection_id",   "upload_bw",           "download_bw", "log_size",
        "connection_name", "concurrent_transfer", "schedule"};
    for (const auto& key : keys) {
        Json value = Json::ParseString(ConfText(4));
        json_object* node = value.GetJsonC();  // a reference of our own
        json_object_object_del(node, key.c_str());
        // Gives back only the reference taken above; the object lives on in value, now without the
        // key.
        json_object_put(node);
        ConnectionConf conf;
        conf.strConnectionName = "kept";
        try {
            conf.FromJson(value);
            ADD_FAILURE() << "accepted without " << key;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), 59) << key;
            EXPECT_NE(std::string(error.what()).find("Key not exist '" + key + "'"),
                      std::string::npos);
        }
        // Reading is all or nothing: even when the missing key is not the name, the name in the
        // text must not have reached the record.
        EXPECT_EQ(conf.strConnectionName, "kept") << "a failed read changed the record";
    }
}

TEST(ConnectionConfJson, WrongTypesRaiseAndNumbersConvert) {
    // Starts from a complete record and puts one member in place of the existing one, so a throw
    // can only come from that member's type.
    auto withMember = [](const std::string& key, const char* text) {
        Json value = Json::ParseString(ConfText(4));
        value.AddObject(key, Json::ParseString(text));
        return value;
    };
    EXPECT_THROW(ConnectionConf(withMember("connection_name", "5")), std::exception);
    EXPECT_THROW(ConnectionConf(withMember("schedule", R"({"weekday": {}})")), std::exception);
    EXPECT_THROW(ConnectionConf(withMember("schedule", R"({"weekday": [1]})")), std::exception);
    // Numbers are read leniently, so the string "64" becomes 64, while the number 5 given as a
    // name above is refused.
    EXPECT_EQ(ConnectionConf(withMember("upload_bw", "\"64\"")).iUploadBW, 64);
}

TEST_F(Connections, OneBrokenFileFailsTheWholeList) {
    Store("1", 1);
    MakeOwnedDir(ConnectionsDir() + "/2");
    WriteTextFile(ConnectionsDir() + "/2/connection.conf", "{not json");
    LogCapture quiet;
    EXPECT_THROW(ConnectionConf::GetUserConnectionList(strUser), std::exception);
    // This time the file is valid JSON but lacks the other keys, so the failure comes from reading
    // the record and not from parsing.
    WriteTextFile(ConnectionsDir() + "/2/connection.conf", R"({"connection_id": 2})");
    EXPECT_THROW(ConnectionConf::GetUserConnectionList(strUser), std::system_error);
    ConnectionConf conf;
    // The new id depends on the stored ones, so one unreadable record stops adding as well as
    // listing.
    EXPECT_THROW(ConnectionConf::AddNewConnection(conf, strUser), std::system_error);
}

}  // namespace

namespace {

// A link at any folder of the settings path would lead a root caller into another user's
// settings: the path is refused, whatever the link points at, before anything is read.
struct LinkCase {
    // Names the test and also steers it: the body compares it with "Connection" and "Tasks" to
    // choose the calls, so renaming a row changes what is checked.
    const char* name;
    const char* linked;  // relative to the home folder
};

class SettingsPathLinks : public Connections, public testing::WithParamInterface<LinkCase> {};

TEST_P(SettingsPathLinks, AreRefusedWithELOOP) {
    // With a stored connection and its tasks folder in place, each path in the table exists and
    // can be moved aside.
    Store("1", 1);
    MakeOwnedDir(ConnectionsDir() + "/1/tasks");
    // The real folder moves aside and a link to it takes its place.
    const std::string linked = strHome + "/" + GetParam().linked;
    const std::string aside = dir / "aside";
    ASSERT_EQ(rename(linked.c_str(), aside.c_str()), 0);
    ASSERT_EQ(symlink(aside.c_str(), linked.c_str()), 0);

    // The order matters, since the loop below picks calls by index: 0 is the list, 0 to 2 work on
    // connections and 3 walks the tasks folder.
    const std::vector<std::function<void()>> calls = {
        [&] { ConnectionConf::GetUserConnectionList(strUser); },
        [&] { ConnectionConf::GetUserConnection(strUser, 1); },
        [&] { ConnectionConf::GetConnectionDir(strUser, 1); },
        [&] { TaskConf::GetTaskList(strUser, 1); },
    };
    // A linked connection folder costs the list that connection alone.
    if (std::string(GetParam().name) == "Connection") {
        LogCapture quiet;
        EXPECT_TRUE(ConnectionConf::GetUserConnectionList(strUser).empty());
    }
    // A link at the settings or connections folder must stop all four calls, one at the connection
    // folder the last three, and one at the tasks folder only the last.
    for (size_t i = 0; i < calls.size(); ++i) {
        // The task folder is walked only by the task calls.
        if (std::string(GetParam().name) == "Tasks" && i < 3) continue;
        if (std::string(GetParam().name) == "Connection" && i == 0) continue;
        try {
            calls[i]();
            ADD_FAILURE() << "call " << i << " followed the link";
        } catch (const std::system_error& error) {
            // The link leads to an intact folder, so following it would succeed; ELOOP can only
            // come from refusing the link itself.
            EXPECT_EQ(error.code().value(), ELOOP) << "call " << i << ": " << error.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, SettingsPathLinks,
                         testing::Values(LinkCase{"Settings", ".tarnwell"},
                                         LinkCase{"Connections", ".tarnwell/connections"},
                                         LinkCase{"Connection", ".tarnwell/connections/1"},
                                         LinkCase{"Tasks", ".tarnwell/connections/1/tasks"}),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                             return std::string(info.param.name);
                         });

// The home folder itself may lie behind a link: its real path is what the settings hang on.
TEST_F(Connections, AHomeBehindALinkIsFollowed) {
    Store("1", 1);
    const std::string link = dir / "home-link";
    ASSERT_EQ(symlink(strHome.c_str(), link.c_str()), 0);
    // Makes the link the user's home as the platform reports it, in place of the real folder.
    app.WritePlatformJson(R"({"home": {"users": {")" + strUser + R"(": ")" + link + R"("}}})");
    EXPECT_EQ(ConnectionConf::GetUserConnection(strUser, 1).iConnectionID, 1);
    // The returned path starts at the real home and not at the link, unlike links below the home,
    // which are refused.
    EXPECT_EQ(ConnectionConf::GetConnectionDir(strUser, 1), strHome + "/.tarnwell/connections/1");
}

}  // namespace
