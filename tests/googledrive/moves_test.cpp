/*
 * Moves, renames and trashes one file through upDrive and judges the outcome by the PATCH requests
 * the fake logged, the entry the driver returns and the tree the fake holds. Every test starts
 * with the file in folder A. Changes sent through fake->Control bypass the driver, which is how
 * its cache and the service are brought apart. Where requests are compared, the log is cleared
 * just before the call under test, so setup traffic stays out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strprintf.h"
#include "base/timetext.h"
#include "drive_fixture.h"

namespace {

class MovesTest : public DriveTest {
  protected:
    void SetUp() override {
        DriveTest::SetUp();
        Connect();
        strA = CreateFolder("A");
        strB = CreateFolder("B");
        strC = CreateFolder("C");
        // The fixed time lets the tests tell an untouched modifiedTime from one that a move has
        // changed.
        strFile = Create(StrPrintf(R"({"name": "f.txt", "parent": "%s", "content": "x",
                                       "modifiedTime": "2024-01-02T03:04:05Z"})",
                                   strA.c_str()))
                      .Get("id")
                      .ToString();
    }

    // The update requests: body and the query after the field selection.
    std::vector<std::string> Updates() {
        std::vector<std::string> found;
        for (const Json& request : RequestsOf("PATCH")) {
            std::string query = request["query"].ToString();
            // Everything up to the first '&' is dropped, so the field selection has to come first:
            // "fields=x&addParents=B" leaves "addParents=B". Without an '&' the result is the body
            // and a lone trailing space, which the expected strings repeat.
            const size_t extra = query.find('&');
            query = extra == std::string::npos ? "" : query.substr(extra + 1);
            found.push_back(request["body"].ToString() + " " + query);
        }
        return found;
    }

    // Reads the fake's tree, not the driver's entry. An id missing there gives "", which equals no
    // parent list, so the comparison fails.
    std::string Parents(const std::string& id) {
        Json tree = fake->Control("drive/tree");
        for (int i = 0; i < tree.GetArraySize(); ++i) {
            if (tree[i]["id"].ToString() == id) return tree[i]["parents"].ToJsonString(false);
        }
        return "";
    }

    std::string strA, strB, strC, strFile;
};

// A move names the place only: a time sent along could take a newer edit's time back.
const char* kBody = R"({ "name": "g.txt" })";

TEST_F(MovesTest, RenamesAndMoves) {
    struct Case {
        const char* name;
        std::vector<std::string> parents;  // set before the move
        std::string target;                // "" keeps the folder
        std::string query;
    };
    // The ids to remove are expected in ascending order, joined by an encoded comma, whichever
    // folder got the lower id.
    const std::string both = strA < strB ? strA + "%2C" + strB : strB + "%2C" + strA;
    // A lone parent that is already the target needs no parent change. With parents A and B and
    // target B, both are removed and B is added, so B stands in both lists.
    const Case cases[] = {
        {"rename in place", {strA}, "", ""},
        {"only parent is the target", {strA}, strA, ""},
        {"to another folder", {strA}, strB, "addParents=" + strB + "&removeParents=" + strA},
        {"two parents to one of them",
         {strA, strB},
         strB,
         "addParents=" + strB + "&removeParents=" + both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json move;
        move.AddObject("id", Json(strFile));
        Json parents(Json::Array);
        for (const auto& parent : c.parents) parents.ArrayAdd(Json(parent));
        move.AddObject("parents", parents);
        fake->Control("drive/move", move.ToJsonString(false));
        // The fake's move bypassed the driver, so a cached entry could still carry the previous
        // case's parents.
        upDrive->Cache().RemoveFileInfo(strFile);
        fake->ClearRequests();
        std::unique_ptr<FileInfo> entry = upDrive->MoveFile(strFile, "g.txt", c.target);
        EXPECT_EQ(Updates(), std::vector<std::string>{kBody + std::string(" ") + c.query});
        EXPECT_EQ(entry->GetName(), "g.txt");
        EXPECT_EQ(entry->GetModifiedTime(), StringtoTime("2024-01-02T03:04:05Z"));
        if (!c.target.empty()) {
            EXPECT_EQ(entry->GetParents(), std::set<std::string>{c.target});
        }
    }
}

// A second move soon after the first starts from where the first left the entry.
TEST_F(MovesTest, ASecondMoveRemovesTheParentTheFirstSet) {
    // Loads the entry with A as its parent; if the first move left that stale, the second would
    // send A in removeParents instead of B.
    upDrive->GetFileInfo(strFile);
    upDrive->MoveFile(strFile, "f.txt", strB);
    fake->ClearRequests();
    upDrive->MoveFile(strFile, "f.txt", strC);
    const std::vector<Json> updates = RequestsOf("PATCH");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_NE(updates[0]["query"].ToString().find("removeParents=" + strB), std::string::npos);
    EXPECT_EQ(Parents(strFile), "[ \"" + strC + "\" ]");
}

// The driver's own write leaves the entry in its cache; an edit and a move made on the service
// since must not be undone by a move that starts from what the cache holds.
TEST_F(MovesTest, AMoveStartsFromTheEntryAsTheServiceHasItNow) {
    upDrive->MoveFile(strFile, "f.txt", "");
    fake->Control("drive/edit", R"({"id": ")" + strFile + R"(", "content": "edited",
                                    "modifiedTime": "2024-05-06T07:08:09Z"})");
    // The service now has the file in B while the driver last saw it in A; removing A would leave
    // B in place beside C.
    fake->Control("drive/move", R"({"id": ")" + strFile + R"(", "parents": [")" + strB + "\"]}");
    fake->ClearRequests();
    std::unique_ptr<FileInfo> entry = upDrive->MoveFile(strFile, "g.txt", strC);
    EXPECT_EQ(Updates(), std::vector<std::string>{R"({ "name": "g.txt" } addParents=)" + strC +
                                                  "&removeParents=" + strB});
    EXPECT_EQ(entry->GetModifiedTime(), StringtoTime("2024-05-06T07:08:09Z"));
    EXPECT_EQ(Parents(strFile), "[ \"" + strC + "\" ]");
}

// std::system_error derives from std::runtime_error, so its handler has to stand first or it would
// never be reached.
TEST_F(MovesTest, RefusedMoveRaisesTheServiceMessage) {
    try {
        upDrive->MoveFile(strFile, "g.txt", "missing");
        FAIL() << "no error";
    } catch (const std::system_error&) {
        FAIL() << "a move raises no system_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "File not found: missing.");
    }
}

// SetUp creates the file as the last of four entries, so index 4 of the tree counts on one entry
// ahead of them.
TEST_F(MovesTest, DeleteTrashes) {
    fake->ClearRequests();
    std::unique_ptr<FileInfo> trashed = upDrive->Delete(strFile);
    EXPECT_TRUE(trashed->IsDeleted());
    EXPECT_EQ(trashed->GetID(), strFile);
    EXPECT_EQ(Updates(), std::vector<std::string>{R"({ "trashed": true } )"});
    // The trash holds it, and later reads see it there without asking.
    EXPECT_TRUE(fake->Control("drive/tree")[4]["explicitly_trashed"].ToBoolean());
    fake->ClearRequests();
    EXPECT_TRUE(upDrive->GetFileInfo(strFile)->IsDeleted());
    EXPECT_TRUE(DriveRequests().empty());

    // Gone for good: an entry marked deleted, and the id leaves the cache.
    fake->Control("drive/delete", R"({"id": ")" + strFile + "\"}");
    // The service no longer knows the id, so the result carries little more than that id: size 0
    // and an empty name.
    std::unique_ptr<FileInfo> gone = upDrive->Delete(strFile);
    EXPECT_TRUE(gone->IsDeleted());
    EXPECT_EQ(gone->GetID(), strFile);
    EXPECT_EQ(gone->GetSize(), 0);
    EXPECT_EQ(gone->GetName(), "");
    fake->ClearRequests();
    upDrive->GetFileInfo(strFile);
    EXPECT_EQ(DriveRequests().size(), 1u);
}

TEST_F(MovesTest, Capabilities) {
    EXPECT_TRUE(upDrive->SupportHash("MD5"));
    // The hash name is matched by exact case, so callers have to spell it as DefaultHashType does.
    EXPECT_FALSE(upDrive->SupportHash("md5"));
    EXPECT_FALSE(upDrive->SupportHash("SHA1"));
    EXPECT_EQ(upDrive->DefaultHashType(), "MD5");
    EXPECT_TRUE(upDrive->SupportChange());
    EXPECT_TRUE(upDrive->CaseSensitive());
}

}  // namespace
