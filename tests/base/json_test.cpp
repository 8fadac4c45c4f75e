#include "base/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "base/bounded_read.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

// Runs `action` and returns the runtime error's message ("" when nothing was raised).
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

int SystemCodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

Json Array3() {
    return Json::ParseString("[1,2,3]");
}

}  // namespace

TEST(Json, NullAndEmptyObjectAndSharedNodes) {
    Json empty;
    EXPECT_TRUE(static_cast<bool>(empty));
    EXPECT_EQ(empty.GetType(), Json::Object);
    EXPECT_EQ(empty.GetObjectSize(), 0);
    EXPECT_FALSE(empty.Has("x"));

    Json null(nullptr);
    EXPECT_FALSE(static_cast<bool>(null));
    EXPECT_EQ(null.GetType(), Json::Null);
    EXPECT_EQ(null.ToJsonString(false), "null");

    Json copy(empty);
    copy.AddObject("k", Json(1));
    EXPECT_TRUE(empty.Has("k"));

    Json b(Json("kept"));
    Json a;
    a = std::move(b);
    EXPECT_EQ(b.ToString(), "kept");  // the move form shares and leaves b holding its node
    EXPECT_EQ(a.ToString(), "kept");

    Json child = Json::ParseString(R"({"a":{"b":1}})")["a"];
    EXPECT_EQ(child["b"].ToInt(), 1);  // a child outlives its parent's last handle
}

TEST(Json, MemberAccess) {
    Json object = Json::ParseString(R"({"n": null, "s": "x"})");
    EXPECT_FALSE(static_cast<bool>(object["missing"]));
    EXPECT_FALSE(object.Has("missing"));
    EXPECT_EQ(object.GetObjectSize(), 2);  // operator[] created nothing

    try {
        object.Get("missing");
        FAIL() << "Get of a missing key must raise";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 59);
        EXPECT_EQ(error.code().category(), std::system_category());
        EXPECT_EQ(std::string(error.what()).rfind("Key not exist 'missing'.: ", 0), 0u);
    }

    EXPECT_TRUE(object.Has("n"));
    EXPECT_FALSE(static_cast<bool>(object.Get("n")));
    EXPECT_FALSE(static_cast<bool>(object["n"]));

    // Arrays and strings have no members: Get raises the missing-key error, [] gives null.
    EXPECT_EQ(SystemCodeOf([] { Array3().Get("a"); }), 59);
    EXPECT_EQ(SystemCodeOf([&] { object.Get("s").Get("a"); }), 59);
    EXPECT_FALSE(static_cast<bool>(Array3()["a"]));
    EXPECT_FALSE(object.Get("s").Has("a"));
}

TEST(Json, ErrorTable) {
    Json null(nullptr);
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string message;
    };
    const Case cases[] = {
        {"Get on null", [&] { null.Get("a"); }, "Null pointer"},
        {"Has on null", [&] { null.Has("a"); }, "Null pointer"},
        {"AddObject on null", [&] { null.AddObject("a", Json(1)); }, "Null pointer"},
        {"GetArrayIndex on null", [&] { null.GetArrayIndex(0); }, "Null pointer"},
        {"ArrayAdd on null", [&] { null.ArrayAdd(Json(1)); }, "Null pointer"},
        {"ArrayDel on null", [&] { null.ArrayDel(0); }, "Null pointer"},
        {"GetArraySize on null", [&] { null.GetArraySize(); }, "Null pointer"},
        {"ToString on null", [&] { null.ToString(); }, "ToString Type error. null"},
        {"ToString on int", [] { Json(5).ToString(); }, "ToString Type error. 5"},
        {"ToBoolean on \"true\"", [] { Json("true").ToBoolean(); },
         "ToBoolean Type error. \"true\""},
        {"ToStringSet on object", [] { Json().ToStringSet(); }, "ToStringSet Type error. { }"},
        {"ToStringSet with a number", [] { Json::ParseString(R"(["a",7])").ToStringSet(); },
         "ToString Type error. 7"},
        {"GetArraySize on object", [] { Json().GetArraySize(); }, "GetArraySize Type error. { }"},
        {"GetObjectSize on array", [] { Array3().GetObjectSize(); },
         "GetObjectSize Type error. [ 1, 2, 3 ]"},
        {"index on object", [] { Json()[0]; }, "GetArrayIndex Type error. { }"},
        {"index past the end", [] { Array3()[3]; }, "Out of range."},
        {"GetArrayIndex past the end", [] { Array3().GetArrayIndex(3); }, "Out of range."},
        {"ArrayAdd on object", [] { Json().ArrayAdd(Json(1)); }, "ArrayAdd Type error. { }"},
        {"type constructor", [] { Json json(Json::String); }, "Constructer type. 0"},
        {"ParseString empty", [] { Json::ParseString(""); }, "json_tokener_parse_verbose error."},
        {"ParseString bad", [] { Json::ParseString("{\"a\":"); },
         "json_tokener_parse_verbose error."},
        {"Parse null", [] { Json().Parse("null"); }, "json_tokener_parse error."},
        {"Parse empty", [] { Json().Parse(""); }, "json_tokener_parse error."},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.action), c.message) << c.name;
}

TEST(Json, ArraysAndConversions) {
    Json array = Array3();
    EXPECT_FALSE(static_cast<bool>(array[-1]));
    EXPECT_FALSE(static_cast<bool>(array.GetArrayIndex(-1)));
    array.ArrayDel(3).ArrayDel(-1);
    EXPECT_EQ(array.GetArraySize(), 3);
    array.ArrayDel(0);
    EXPECT_EQ(array.ToJsonString(false), "[ 2, 3 ]");
    EXPECT_FALSE(static_cast<bool>(Json(nullptr)[0]));

    EXPECT_EQ(Json("42").ToInt(), 42);
    EXPECT_EQ(Json(nullptr).ToInt(), 0);
    EXPECT_EQ(Json(5000000000L).ToInt64(), 5000000000L);
    EXPECT_TRUE(Json(true).ToBoolean());

    Json set = Json::ParseString(R"(["b","a","b"])");
    EXPECT_EQ(set.ToStringSet(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(Json(std::set<std::string>{"b", "a"}).ToJsonString(false), R"([ "a", "b" ])");

    EXPECT_FALSE(static_cast<bool>(Json::ParseString("null")));
    Json handle;
    EXPECT_THROW(handle.Parse("null"), std::runtime_error);
    EXPECT_FALSE(static_cast<bool>(handle));
}

TEST(Json, PrintForms) {
    Json value = Json::ParseString(R"({"a":[1,"x"],"b":{}})");
    EXPECT_EQ(value.ToJsonString(false), R"({ "a": [ 1, "x" ], "b": { } })");
    EXPECT_EQ(value.ToJsonString(true), "{\n  \"a\":[\n    1,\n    \"x\"\n  ],\n  \"b\":{\n  }\n}");

    TempDir dir;
    value.ToFile(dir / "plain.json");
    EXPECT_EQ(ReadTextFile(dir / "plain.json"), R"({"a":[1,"x"],"b":{}})");
}

TEST(Json, FilesReadAndWrite) {
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(SystemCodeOf([&] { Json::ParseFromFile(dir / "missing.json"); }), 2);
    EXPECT_NE(log.Text().find("Json::ParseFromFile error " + (dir / "missing.json")),
              std::string::npos);

    WriteTextFile(dir / "null.json", "null");
    EXPECT_FALSE(static_cast<bool>(Json::ParseFromFile(dir / "null.json")));
    WriteTextFile(dir / "empty.json", "");
    EXPECT_EQ(ErrorOf([&] { Json::ParseFromFile(dir / "empty.json"); }),
              "json_tokener_parse_verbose error.");

    // A file bigger than one read block parses whole.
    Json big;
    big.AddObject("text", Json(std::string(10000, 'x')));
    big.ToFile(dir / "big.json");
    EXPECT_EQ(Json::ParseFromFile(dir / "big.json")["text"].ToString().size(), 10000u);

    struct stat status;
    ASSERT_EQ(stat((dir / "big.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_THROW(Json(nullptr).ToFile(dir / "null-out.json"), std::runtime_error);
}

// A file someone else controls is read with a bound: refused by its size before a byte is
// read, and by what the read finds when its size says nothing (a device, a FIFO).
TEST(Json, BoundedReadsRefuseWhatIsPastTheBound) {
    TempDir dir;
    const std::string text = R"({"a": "bcd"})";
    WriteTextFile(dir / "exact.json", text);
    EXPECT_EQ(Json::ParseFromFile(dir / "exact.json", text.size())["a"].ToString(), "bcd");
    EXPECT_EQ(ErrorOf([&] { Json::ParseFromFile(dir / "exact.json", text.size() - 1); }),
              (dir / "exact.json") + ": File too large");

    // Sparse: refusing it must not cost reading it.
    WriteTextFile(dir / "huge.json", "");
    ASSERT_EQ(truncate((dir / "huge.json").c_str(), 2LL << 30), 0);
    EXPECT_EQ(SystemCodeOf([&] { Json::ParseFromFile(dir / "huge.json", kUserFileBound); }), EFBIG);
    EXPECT_EQ(SystemCodeOf([] { Json::ParseFromFile("/dev/zero", kUserFileBound); }), EFBIG);

    // A FIFO with no writer neither holds the reader nor passes for a file.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(ErrorOf([&] { Json::ParseFromFile(dir / "fifo", kUserFileBound); }),
              "json_tokener_parse_verbose error.");
}

TEST(Json, ToFileNeverLeavesAPartOrFollowsALink) {
    TempDir dir;
    const std::string target = dir / "settings.conf";
    auto temporaries = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            if (entry.path().extension() == ".tmp") ++count;
        }
        return count;
    };

    // A rename onto a folder fails: nothing is left behind.
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    WriteTextFile(dir / "folder/keep", "x");
    try {
        Json().ToFile(dir / "folder");
        FAIL() << "rename onto a folder must fail";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EISDIR);
        EXPECT_EQ(std::string(error.what()).rfind("Rename failed.: ", 0), 0u);
    }
    EXPECT_EQ(temporaries(), 0);

    // A link planted at a temporary name is never written through.
    WriteTextFile(target, R"({"old":true})");
    WriteTextFile(dir / "victim", "precious");
    ASSERT_EQ(symlink((dir / "victim").c_str(),
                      (target + "_" + std::to_string(getpid()) + ".tmp").c_str()),
              0);
    Json fresh;
    fresh.AddObject("new", Json(true));
    fresh.ToFile(target);
    EXPECT_EQ(ReadTextFile(dir / "victim"), "precious");
    EXPECT_EQ(ReadTextFile(target), R"({"new":true})");
    EXPECT_EQ(temporaries(), 1);  // only the planted link

    // A write into a folder that does not exist raises and leaves no temporary file.
    EXPECT_EQ(SystemCodeOf([&] { fresh.ToFile(dir / "absent/x.conf"); }), ENOENT);

    // The options reach the file.
    AtomicWriteOptions options;
    options.mode = 0600;
    fresh.ToFile(dir / "private.json", options);
    struct stat status;
    ASSERT_EQ(stat((dir / "private.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadTextFile(dir / "private.json"), R"({"new":true})");
}

TEST(Json, ToFileGivesRootsFileToTheFolderOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "user").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "user").c_str(), 65534, 65534), 0);
    Json().ToFile(dir / "user/conf");
    struct stat status;
    ASSERT_EQ(stat((dir / "user/conf").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
}

TEST(Json, SecretsStayOutOfLogsAndMessages) {
    LogCapture log;
    Json token = Json::ParseString(R"({"access_token":"s3cr3t","n":1})");
    std::string message = ErrorOf([&] { token.Get("refresh_token"); });
    EXPECT_EQ(ErrorOf([&] { token.ToBoolean(); }).find("s3cr3t"), std::string::npos);
    EXPECT_THROW(Json::ParseString(R"({"refresh_token":"s3cr3t")"), std::runtime_error);
    EXPECT_EQ(log.Text().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos);
}
