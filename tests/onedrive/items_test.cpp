/*
 * Builds OneDrive drive items from JSON literals and checks what OneDriveFile reports for each,
 * then feeds server error replies to the two static parsers of OneDrive. Item wraps a fragment of
 * members in a fixed id and name, and the shared fragments supply times and a parent, so a case
 * spells out just what sets it apart. The business flag is static state of OneDrive, so
 * BusinessFlag sets it before an item is parsed and resets it when the scope ends. The tests are
 * table driven, and SCOPED_TRACE names the failing row.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <system_error>

#include "base/json.h"
#include "onedrive/onedrive.h"
#include "onedrive/onedrive_file.h"

namespace {

// Expected for a file of size 0 without a hash; a file of size 9 without one reports an empty type
// and value instead.
constexpr const char* kEmptyQxor = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// 2024-01-02T03:04:05Z and 2023-05-06T07:08:09Z.
constexpr int64_t kModified = 1704164645;
constexpr int64_t kCreated = 1683356889;
// The modified time carries a fraction of .123 that kModified lacks, so parsing has to drop it to
// whole seconds. The fragment has no trailing comma, so a fragment placed after it needs ", " in
// between.
const std::string kTimes =
    R"("fileSystemInfo": {"createdDateTime": "2023-05-06T07:08:09Z",
                          "lastModifiedDateTime": "2024-01-02T03:04:05.123Z"})";
// Only the id is expected in GetParents; a reference with just a driveId gives an empty set.
const std::string kParent = R"("parentReference": {"driveId": "d", "id": "P!1"})";

// Scoped, so the flag is also reset when an exception leaves the test body, and no later test
// inherits it.
struct BusinessFlag {
    explicit BusinessFlag(bool business) { OneDrive::bIsBusiness = business; }
    ~BusinessFlag() { OneDrive::ResetBusinessFlagForTests(); }
};

// The fixed part ends in a comma, so members must be non-empty and must not end in a comma
// themselves, or the JSON is invalid.
std::string Item(const std::string& members) {
    return R"({"id": "ID!7", "name": "n", )" + members + "}";
}

// The same on both kinds of drive: the strongest hash an item carries, QuickXorHash before
// SHA-1, and the QuickXorHash of empty content for an empty file that carries none.
TEST(OneDriveItems, DriveItemsOnEveryKindOfDrive) {
    // An empty hashType means no hash is reported, and a modified of 0 means no time is.
    struct Case {
        const char* name;
        std::string item;
        // The expected values are 0 for a file, 1 for a folder and 3 for an item that is neither
        // or that has a remoteItem.
        int type;
        const char* hashType;
        const char* hash;
        int64_t size;
        int64_t modified;
        bool deleted;
        std::set<std::string> parents;
    };
    const std::string sha1 = R"("file": {"hashes": {"sha1Hash": "A9993E36"}}, "size": 3, )";
    const std::string both =
        R"("file": {"hashes": {"sha1Hash": "A9993E36", "quickXorHash": "cXhvcg=="}}, "size": 3, )";
    // A remoteItem outweighs everything beside it: the shared folder has times and a parent yet
    // expects 0 and an empty set, and the shared file has a deleted member yet expects false. A
    // folder's size is not passed on, so 40 in the JSON becomes 0. An empty deleted object is
    // enough to mark a plain folder as deleted, and deleted items may lack times.
    const Case cases[] = {
        {"file with both hashes",
         Item(both + kTimes + ", " + kParent),
         0,
         "QXOR",
         "cXhvcg==",
         3,
         kModified,
         false,
         {"P!1"}},
        {"file with only a SHA-1",
         Item(sha1 + kTimes + ", " + kParent),
         0,
         "SHA1",
         "A9993E36",
         3,
         kModified,
         false,
         {"P!1"}},
        {"file with only a QuickXorHash",
         Item(R"("file": {"hashes": {"quickXorHash": "q"}}, "size": 3, )" + kTimes),
         0,
         "QXOR",
         "q",
         3,
         kModified,
         false,
         {}},
        {"empty hashes, empty file",
         Item(R"("file": {"hashes": {}}, "size": 0, )" + kTimes),
         0,
         "QXOR",
         kEmptyQxor,
         0,
         kModified,
         false,
         {}},
        {"no hashes, empty file",
         Item(R"("file": {}, "size": 0, )" + kTimes),
         0,
         "QXOR",
         kEmptyQxor,
         0,
         kModified,
         false,
         {}},
        {"no hashes, file with content",
         Item(R"("file": {}, "size": 9, )" + kTimes),
         0,
         "",
         "",
         9,
         kModified,
         false,
         {}},
        {"folder",
         Item(R"("folder": {"childCount": 2}, "size": 40, )" + kTimes + ", " + kParent),
         1,
         "",
         "",
         0,
         kModified,
         false,
         {"P!1"}},
        {"root folder: a parent reference without id",
         Item(R"("folder": {}, "root": {}, "parentReference": {"driveId": "d"}, )" + kTimes),
         1,
         "",
         "",
         0,
         kModified,
         false,
         {}},
        {"shared folder",
         Item(R"("remoteItem": {"id": "R"}, "folder": {}, )" + kTimes + ", " + kParent),
         3,
         "",
         "",
         0,
         0,
         false,
         {}},
        {"shared file without times",
         Item(R"("remoteItem": {"id": "R"}, "file": {}, "deleted": {})"),
         3,
         "",
         "",
         0,
         0,
         false,
         {}},
        {"neither file nor folder",
         Item(R"("package": {"type": "oneNote"}, )" + kTimes),
         3,
         "",
         "",
         0,
         0,
         false,
         {}},
        {"deleted file without times",
         Item(R"("file": {}, "size": 0, "deleted": {"state": "deleted"}, )" + kParent),
         0,
         "QXOR",
         kEmptyQxor,
         0,
         0,
         true,
         {"P!1"}},
        {"deleted folder", Item(R"("folder": {}, "deleted": {})"), 1, "", "", 0, 0, true, {}},
    };
    for (bool business : {false, true}) {
        // Must precede the OneDriveFile below, so that parsing and the getters both run under this
        // setting.
        BusinessFlag flag(business);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (business ? ", business" : ", personal"));
            OneDriveFile file(Json::ParseString(c.item));
            EXPECT_EQ(file.GetID(), "ID!7");
            EXPECT_EQ(file.GetName(), "n");
            EXPECT_EQ(file.GetFileType(), c.type);
            EXPECT_EQ(file.GetHashType(), c.hashType);
            // Asks for both types, since only the reported one may give a value: with both hashes
            // present, "QXOR" gives "cXhvcg==" and "SHA1" gives an empty string.
            for (const char* type : {"QXOR", "SHA1"}) {
                // The conversion to std::string makes this compare text; two const char* would
                // compare addresses.
                EXPECT_EQ(file.GetHashValue(type), type == std::string(c.hashType) ? c.hash : "")
                    << type;
            }
            EXPECT_EQ(file.GetSize(), c.size);
            EXPECT_EQ(file.GetModifiedTime(), c.modified);
            // Works without a field of its own because the rows expect either both times or
            // neither.
            EXPECT_EQ(file.GetCreatedTime(), c.modified ? kCreated : 0);
            EXPECT_EQ(file.IsDeleted(), c.deleted);
            EXPECT_EQ(file.GetParents(), c.parents);
            EXPECT_TRUE(file.QuickHash());
            EXPECT_FALSE(file.IsIDPath());
        }
    }
}

TEST(OneDriveItems, ETagAndDownloadAddressOfFilesOnly) {
    // The escaped quotes belong to the eTag value, so GetETag is expected to return them too.
    OneDriveFile file(Json::ParseString(Item(
        R"("eTag": "\"{E},2\"", "@microsoft.graph.downloadUrl": "https://dl.example/x?t=1",
           "file": {}, "size": 1, )" +
        kTimes)));
    EXPECT_EQ(file.GetETag(), "\"{E},2\"");
    EXPECT_EQ(file.GetDownloadURL(), "https://dl.example/x?t=1");
    OneDriveFile folder(Json::ParseString(Item(
        R"("@microsoft.graph.downloadUrl": "https://dl.example/y", "folder": {}, )" + kTimes)));
    EXPECT_EQ(folder.GetDownloadURL(), "");
    EXPECT_EQ(folder.GetETag(), "");
}

// The content tag, so that a rename elsewhere does not refuse an upload; the eTag where an
// item gives no content tag; nothing for a folder, which the engine lists before it deletes.
TEST(OneDriveItems, VersionIsTheContentTagOfFiles) {
    // With both tags the cTag wins, with the eTag alone that one is used, and a file with neither
    // gives an empty version rather than an error.
    const struct {
        // Ends in a comma and a space because kTimes is appended.
        std::string members;
        const char* version;
    } cases[] = {
        {R"("eTag": "\"{E},2\"", "cTag": "\"c:{E},1\"", "file": {}, "size": 1, )", "\"c:{E},1\""},
        {R"("eTag": "\"{E},2\"", "file": {}, "size": 1, )", "\"{E},2\""},
        {R"("file": {}, "size": 1, )", ""},
        {R"("eTag": "\"{E},2\"", "cTag": "\"c:{E},1\"", "folder": {}, )", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(OneDriveFile(Json::ParseString(Item(c.members + kTimes))).GetVersion(),
                  c.version);
    }
}

TEST(OneDriveItems, MissingRequiredMembersGiveTheKeyError) {
    // In order, these lack the id, the name, a file's size, both times, the modified time and the
    // created time. None is deleted or has a remoteItem, as such items are accepted without times.
    const std::string cases[] = {
        R"({"name": "n", "folder": {}, )" + kTimes + "}",
        R"({"id": "i", "folder": {}, )" + kTimes + "}",
        Item(R"("file": {})" + std::string(", ") + kTimes),
        Item(R"("file": {}, "size": 1)"),
        Item(R"("folder": {}, "fileSystemInfo": {"createdDateTime": "2023-05-06T07:08:09Z"})"),
        Item(R"("folder": {}, "fileSystemInfo": {"lastModifiedDateTime": "2023-05-06T07:08:09Z"})"),
    };
    for (bool business : {false, true}) {
        BusinessFlag flag(business);
        for (const std::string& item : cases) {
            SCOPED_TRACE(item);
            // EXPECT_THROW would check just the exception type; catching it here allows the code
            // to be compared as well.
            try {
                OneDriveFile file(Json::ParseString(item));
                // Not fatal, so the remaining items still run.
                ADD_FAILURE() << "no error";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code().value(), 59);
            }
        }
    }
    // A member of the wrong kind.
    EXPECT_THROW(OneDriveFile(Json::ParseString(R"({"id": 5, "name": "n", "folder": {}})")),
                 std::runtime_error);
}

TEST(OneDriveErrors, ReplyParsersNeverRaise) {
    struct Case {
        const char* reply;
        const char* message;  // with the default "D"
        const char* code;
    };
    // The message is used only if code and message are both strings and the code is not
    // "UnknownError"; otherwise the default "D" is returned. The code does not depend on the
    // message: "c" with an array as message gives "D" and "c", while 404 with the message "m"
    // gives "D" and an empty code. Replies that are HTML, cut short, empty or not an object at the
    // top give the default and an empty code.
    const Case cases[] = {
        {R"({"error": {"code": "itemNotFound", "message": "Item does not exist",
                       "innerError": {"request-id": "r", "date": "2026-12-15T13:00:00"}}})",
         "Item does not exist", "itemNotFound"},
        {R"({"error": {"code": "UnknownError", "message": "x"}})", "D", "UnknownError"},
        {R"({"error": {"code": "nameAlreadyExists"}})", "D", "nameAlreadyExists"},
        {R"({"error": {"code": "c", "message": null}})", "D", "c"},
        {R"({"error": {"code": null, "message": "m"}})", "D", ""},
        {R"({"error": {"message": "m"}})", "D", ""},
        {R"({"error": {"code": 404, "message": "m"}})", "D", ""},
        {R"({"error": {"code": "c", "message": ["m"]}})", "D", "c"},
        {R"({"error": "invalid_grant", "error_description": "m"})", "D", ""},
        {R"({"error": null})", "D", ""},
        {R"([{"error": {"code": "c", "message": "m"}}])", "D", ""},
        {"<html><body>Bad gateway</body></html>", "D", ""},
        {R"({"error": {"code": "c", "message": "m")", "D", ""},
        {"", "D", ""},
        {"null", "D", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // Called without a catch, so an exception from either parser fails the test.
        EXPECT_EQ(OneDrive::GetErrorMsgFromResponse(c.reply, "D"), c.message);
        EXPECT_EQ(OneDrive::GetErrorCodeFromResponse(c.reply), c.code);
    }
}

}  // namespace
