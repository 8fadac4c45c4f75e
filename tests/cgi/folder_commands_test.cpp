// The folder pickers through the web server: the subfolders of a share folder, of a folder
// at the Drive fake, or of both merged by name, and a new folder at the fake.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "googledrive/google_drive_oauth.h"
#include "served_control.h"
#include "support/drive_sign_in.h"

namespace {

// Sends list_folder and make_dir requests and compares most replies, as whole texts, with ones
// built by ListReply and FolderReply, so the order of keys and entries is part of what is tested.
// An Entry with one id stands for a folder found on one side, and one with both ids for a local
// and a remote folder of the same name. The fixture supplies a local share, the fake's folders and
// one sign-in token stored twice: for connection 1, and as the pending sign-in that connection id
// 0 selects. Each test adds its own folders to these.
struct Entry {
    std::string name;
    std::optional<std::string> localId;
    std::optional<std::string> remoteId;
    // The request's path joined with the name, for showing only: "Docs" when the request gives no
    // path, "/Docs" when it gives "/".
    std::string path;
};

std::string ListReply(const std::vector<Entry>& entries) {
    Json list(Json::Array);
    for (const Entry& e : entries) {
        Json item;
        item.AddObject("name", Json(e.name));
        // A side that lacks the folder leaves its key out altogether; an empty string would be a
        // different reply.
        if (e.localId) item.AddObject("local_id", Json(*e.localId));
        if (e.remoteId) item.AddObject("remote_id", Json(*e.remoteId));
        item.AddObject("path", Json(e.path));
        list.ArrayAdd(item);
    }
    Json reply;
    reply.AddObject("success", Json(true));
    reply.AddObject("list", list);
    return reply.ToJsonString(false);
}

// The reply to make_dir: one "folder" object instead of a list, with no local id because the
// folder is made on the remote side only.
std::string FolderReply(const std::string& name, const std::string& id, const std::string& path) {
    Json folder;
    folder.AddObject("name", Json(name));
    folder.AddObject("remote_id", Json(id));
    folder.AddObject("path", Json(path));
    Json reply;
    reply.AddObject("success", Json(true));
    reply.AddObject("folder", folder);
    return reply.ToJsonString(false);
}

// A share "Share" of the test user and the Drive fake, signed in as connection 1 and as the
// user's pending sign-in.
class FolderCommands : public ServedControl {
  protected:
    void SetUp() override {
        ServedControl::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        strShare = dir / "share";
        MakeOwnedDir(strShare);
        // This ties the share name to the folder, so that the id "/Share/Docs" leads to strShare +
        // "/Docs". The run directory and the home are stated in the same text.
        app.WritePlatformJson(R"({"run_dir": ")" + RunDir() + R"(", "home": {"users": {")" +
                              strUser + R"(": ")" + strHome +
                              R"("}}, "shares": [{"name": "Share", "path": ")" + strShare +
                              R"(", "recycle_bin": true}]})");
        fake = StartDriveFake();
        SignInToDriveFake(*fake, app.EtcPath(), dir / "signed_in.oauth");
        const std::string token = ReadTextFile(dir / "signed_in.oauth");
        // login.oauth goes into the connection's folder, so the connection is made before the
        // token is written.
        MakeConnection(1);
        WriteOwned(ConnDir(1) + "/login.oauth", token);
        WriteOwned(ConnectionsDir() + "/new_login.oauth", token);
    }

    // Returns void so that ASSERT can be used; a failure ends this helper only, and the caller
    // goes on.
    void WriteOwned(const std::string& path, const std::string& text) const {
        WriteTextFile(path, text);
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }
    // Makes an item at the fake and returns its id. Name and parent go into the JSON unescaped, so
    // neither may hold a quote or backslash.
    std::string RemoteItem(const std::string& name, const std::string& parent = "root",
                           const std::string& type = "folder") {
        return fake
            ->Control("drive/create", R"({"name": ")" + name + R"(", "parent": ")" + parent +
                                          R"(", "type": ")" + type + "\"}")
            .Get("id")
            .ToString();
    }
    // Works on a copy, so a caller can print or reuse its own parameters afterwards.
    std::string List(const Params& params) {
        Params all = params;
        all.insert(all.begin(), {"act", "list_folder"});
        return Ask(all);
    }

    std::string strShare;
    std::unique_ptr<FakeService> fake;
};

TEST_F(FolderCommands, ListsEitherSideOrBothMergedByNameInByteOrder) {
    // Of these nine, only Docs, apple, Zeta and Target are expected back; the other five names
    // must be left out of the listing.
    for (const char* name :
         {"Docs", "apple", "Zeta", ".@x", "~$x", "tmp_filex", "#Recycle", ".tarnwell", "Target"}) {
        MakeOwnedDir(strShare + "/" + name);
    }
    WriteTextFile(strShare + "/file.txt", "not a folder");
    // A link to a folder counts as a folder and is listed under the link's own name, beside its
    // target.
    ASSERT_EQ(symlink((strShare + "/Target").c_str(), (strShare + "/Linked").c_str()), 0);

    const std::string parent = RemoteItem("Parent");
    const std::string docs = RemoteItem("Docs", parent);
    const std::string beta = RemoteItem("beta", parent);
    // This file and the document after it share the parent with the folders and must not be
    // listed.
    RemoteItem("notes.txt", parent, "file");
    RemoteItem("Write-up", parent, "document");
    RemoteItem("Twin", parent);
    // Drive allows two folders of one name in the same parent. The listing shows the name once,
    // with the id of the one made last, so only this id is kept.
    const std::string twin = RemoteItem("Twin", parent);
    // Two names a page: every page is walked.
    fake->Control("drive/paging", R"({"page_size": 2})");

    // Byte order puts capitals before small letters, so Zeta comes ahead of apple.
    const std::vector<Entry> local = {
        {"Docs", "/Share/Docs", {}, "Docs"},       {"Linked", "/Share/Linked", {}, "Linked"},
        {"Target", "/Share/Target", {}, "Target"}, {"Zeta", "/Share/Zeta", {}, "Zeta"},
        {"apple", "/Share/apple", {}, "apple"},
    };
    EXPECT_EQ(List({{"connection_id", "1"}, {"local_id", "/Share"}}), ListReply(local));

    // Parent holds four folders, so at two a page the answer takes more than one page; the two
    // Twins become one entry, which leaves three.
    const std::vector<Entry> remote = {
        {"Docs", {}, docs, "Docs"}, {"Twin", {}, twin, "Twin"}, {"beta", {}, beta, "beta"}};
    EXPECT_EQ(List({{"connection_id", "1"}, {"remote_id", parent}}), ListReply(remote));

    // Five local and three remote entries give seven, since Docs exists on both sides and becomes
    // one entry with both ids.
    const std::vector<Entry> both = {
        {"Docs", "/Share/Docs", docs, "Docs"},
        {"Linked", "/Share/Linked", {}, "Linked"},
        {"Target", "/Share/Target", {}, "Target"},
        {"Twin", {}, twin, "Twin"},
        {"Zeta", "/Share/Zeta", {}, "Zeta"},
        {"apple", "/Share/apple", {}, "apple"},
        {"beta", {}, beta, "beta"},
    };
    EXPECT_EQ(List({{"connection_id", "0"}, {"local_id", "/Share"}, {"remote_id", parent}}),
              ListReply(both));
}

TEST_F(FolderCommands, LocalIdsAndDisplayPathsAreJoinedAsGiven) {
    MakeOwnedDir(strShare + "/Docs");
    // The id is joined with a slash and not tidied, so "/Share/" gives "/Share//Docs". The display
    // path differs: "/" gives "/Docs" with a single slash.
    const struct {
        Params params;
        std::string localId;
        std::string path;
    } cases[] = {
        {{{"local_id", "/Share"}}, "/Share/Docs", "Docs"},
        {{{"local_id", "/Share/"}}, "/Share//Docs", "Docs"},
        {{{"local_id", "/Share"}, {"path", "/Share"}}, "/Share/Docs", "/Share/Docs"},
        {{{"local_id", "/Share"}, {"path", "/"}}, "/Share/Docs", "/Docs"},
    };
    for (const auto& c : cases) {
        Params params = c.params;
        // Not used without a remote side, but still a number.
        params.insert(params.begin(), {"connection_id", "3"});
        // The fixture makes connection 1 only, so these requests succeed only if nothing of
        // connection 3 is needed.
        EXPECT_EQ(List(params), ListReply({{"Docs", c.localId, {}, c.path}})) << c.path;
    }
}

TEST_F(FolderCommands, AnEmptyRemoteIdGivesTheRootAloneAlsoForThePendingSignIn) {
    // A child of the root, there to show that an empty remote id answers with the root itself and
    // not with what it contains.
    RemoteItem("Docs");
    // The fake's first item is the root folder.
    const std::string root = fake->Control("drive/tree")[0]["id"].ToString();
    // Both ids lead to the same token, one through new_login.oauth and one through login.oauth, so
    // the replies must be equal.
    for (const char* id : {"0", "1"}) {
        EXPECT_EQ(List({{"connection_id", id}, {"remote_id", ""}, {"path", "/"}}),
                  ListReply({{"My Drive", {}, root, "/My Drive"}}))
            << id;
    }
}

TEST_F(FolderCommands, RefusalsListNothing) {
    // Gives the share something to list, so the last case would show it if the local half of a
    // failed request were answered.
    MakeOwnedDir(strShare + "/Docs");
    // In "/Share/Docs/../../etc" the first ".." returns to the share and the second leaves it,
    // which is refused with a message of its own; a folder merely absent is reported as a wrong
    // local_id.
    const struct {
        Params params;
        std::string reply;
    } cases[] = {
        {{{"local_id", "/Share"}}, Invalid("connection_id")},
        {{{"connection_id", "x"}, {"local_id", "/Share"}}, Invalid("connection_id")},
        {{{"connection_id", "1"}, {"path", "/"}}, Invalid("local_id or remote_id")},
        // A local folder that is not there, in a share or as a share, is a wrong parameter,
        // not a sign-in that is gone.
        {{{"connection_id", "1"}, {"local_id", "/Nowhere"}}, Invalid("local_id")},
        {{{"connection_id", "1"}, {"local_id", "/Share/Docs/../../etc"}},
         Invalid("Get_Abs_Path_From_Virtual_Path fail.")},
        {{{"connection_id", "1"}, {"local_id", "/Share/Missing"}}, Invalid("local_id")},
        {{{"connection_id", "1"}, {"local_id", "/Share/Missing/Docs"}}, Invalid("local_id")},
        // The local side was listed, the remote side fails: only the failure is answered.
        {{{"connection_id", "7"}, {"local_id", "/Share"}, {"remote_id", ""}}, kMissingFile},
    };
    for (const auto& c : cases) EXPECT_EQ(List(c.params), c.reply);
}

TEST_F(FolderCommands, AFolderTheWebUserMayNotReadIsNotListed) {
    // Root's own folders: one in the share, and one elsewhere that a link in the share leads to.
    const std::string closed = strShare + "/private";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    // Readable by everyone in itself, so it is the 0700 of the folder around it that must stop the
    // listing.
    ASSERT_EQ(mkdir((closed + "/Secret").c_str(), 0755), 0);
    const std::string elsewhere = dir / "root_only";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((elsewhere + "/Secret").c_str(), 0755), 0);
    // The link lies inside the share, but reading goes by the rights of the folder it leads to.
    ASSERT_EQ(symlink(elsewhere.c_str(), (strShare + "/other").c_str()), 0);

    const std::string denied =
        "{ \"success\": false, \"detail_msg\": \"Permission denied\", \"error_code\": 5401, "
        "\"error_msg\": \"Permission denied\" }";
    // The expected answer is an explicit denial; an empty list would look like a folder without
    // subfolders.
    for (const char* id : {"/Share/private", "/Share/other"}) {
        EXPECT_EQ(List({{"connection_id", "1"}, {"local_id", id}}), denied) << id;
    }
}

TEST_F(FolderCommands, MakeDirCreatesTheRemoteFolderAndRepliesItsNameIdAndPath) {
    // Each case lacks or spoils one thing, except the first, which lacks all and shows that
    // connection_id is the one reported. Connection 7 has no sign-in stored.
    const struct {
        Params params;
        std::string reply;
    } refusals[] = {
        {{}, Invalid("connection_id")},
        {{{"name", "New"}, {"remote_id", "root"}}, Invalid("connection_id")},
        {{{"connection_id", "1"}, {"name", "New"}}, Invalid("remote_id")},
        {{{"connection_id", "1"}, {"remote_id", "root"}}, Invalid("name")},
        {{{"connection_id", "7"}, {"remote_id", "root"}, {"name", "New"}}, kMissingFile},
    };
    for (const auto& c : refusals) {
        Params params = c.params;
        params.insert(params.begin(), {"act", "make_dir"});
        EXPECT_EQ(Ask(params), c.reply);
    }

    const std::string parent = RemoteItem("Parent");
    // Without a path the parameter is not sent at all, which is not the same request as an empty
    // one.
    const auto made = [&](const std::string& connection, const std::string& name,
                          const std::optional<std::string>& path) {
        Params params = {{"act", "make_dir"},
                         {"connection_id", connection},
                         {"remote_id", parent},
                         {"name", name}};
        if (path) params.push_back({"path", *path});
        return Ask(params);
    };
    // Looks the folder up through a separate list_folder request, so an id in a make_dir reply is
    // checked against what the service really holds. An empty result means that no such folder is
    // listed.
    const auto idOf = [&](const std::string& name) {
        const Json reply = Json::ParseString(List({{"connection_id", "1"}, {"remote_id", parent}}));
        for (int i = 0; i < reply["list"].GetArraySize(); ++i) {
            if (reply["list"][i]["name"].ToString() == name) {
                return reply["list"][i]["remote_id"].ToString();
            }
        }
        return std::string();
    };
    const std::string reply = made("1", "New", "/Parent");
    EXPECT_EQ(reply, FolderReply("New", idOf("New"), "/Parent/New"));
    // Needed beside the comparison above, which would also hold if the reply carried an empty id
    // and the folder were not listed.
    EXPECT_FALSE(idOf("New").empty());
    // Made through the pending sign-in but looked up through connection 1; both see the same
    // Drive.
    const std::string pending = made("0", "Pending", std::nullopt);
    EXPECT_EQ(pending, FolderReply("Pending", idOf("Pending"), "Pending"));

    // The service's refusal reaches the dispatcher's mapping unchanged.
    fake->Control("drive/fault", R"({"reason": "invalid", "message": "Bad name", )"
                                 R"("method": "POST", "path_prefix": "/upload/"})");
    // The fault covers only POST requests under /upload/, so creating fails while the listing that
    // idOf needs still works.
    const Json refused = Json::ParseString(made("1", "Refused", "/Parent"));
    EXPECT_FALSE(refused["success"].ToBoolean());
    EXPECT_EQ(refused["error_code"].ToInt(), 5401);
    // Only the service's own message is looked for, as the text around it is not fixed here.
    EXPECT_NE(refused["detail_msg"].ToString().find("Bad name"), std::string::npos)
        << refused.ToJsonString(false);
    // The refused folder must not have been created either.
    EXPECT_TRUE(idOf("Refused").empty());
}

}  // namespace
