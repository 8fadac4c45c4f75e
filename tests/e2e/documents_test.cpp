// A Google document "report" beside a local file "report.docx" of other content. The
// document is offered as "report.docx" (its export), yet the two are two files: whichever the
// daemon sees first, with "trans_gdoc" off, on from the start or switched on later, the local
// file is uploaded as a file of its own, the document stays untouched on the service, and
// with "trans_gdoc" on its export is downloaded under a conflict name.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/task_conf.h"
#include "demo/demo_steps.h"
#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;

constexpr const char* kDocumentMime = "application/vnd.google-apps.document";
constexpr const char* kDocxMime =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
const std::string kLocalContent = "the report as written on this server";
// What the local view shows for the document's export under its conflict name.
const std::string kConflictExport = "report_<date>_conflict (1).docx";

enum class Order { LocalFirst, DocumentFirst };
enum class Trans { Off, On, OnLater };

struct DocumentCase {
    const char* name;
    Order order;
    Trans trans;
};

TaskConf OnlyTask(SyncWorld& world) {
    return TaskConf::GetTaskList(world.User(), world.ConnectionId()).front();
}

// The setting in the task's file, for the daemon's start.
void SaveTransGdoc(SyncWorld& world, bool on) {
    TaskConf conf = OnlyTask(world);
    conf.bTransGdoc = on;
    TaskConf::SetUserConnectionTask(conf, world.User(), world.ConnectionId());
}

// The setting changed while the daemon runs, as the web page saves it. The test build of the
// daemon is not taken for the installed program, so the request goes to its socket directly.
testing::AssertionResult SendTransGdoc(SyncWorld& world, bool on) {
    TaskConf conf = OnlyTask(world);
    conf.bTransGdoc = on;
    Json ask;
    ask.AddObject("act", Json("set_task_setting"));
    ask.AddObject("task_setting", conf.GetJson());
    Json reply = AskDaemon(world.User(), world.ConnectionId(), ask, 30000);
    if (reply["success"].ToBoolean()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << reply["error_msg"].ToString();
}

struct Document {
    std::string strId;
    std::string strVersion;
    std::string strModified;
};

Document CreateDocument(SyncWorld& world, const std::string& name) {
    Json rule;
    rule.AddObject("parent", Json(world.RemoteRoot()));
    rule.AddObject("name", Json(name)).AddObject("type", Json("document"));
    Json made = world.Fake().Control("drive/create", rule.ToJsonString(false));
    return {made["id"].ToString(), made["version"].ToString(), made["modifiedTime"].ToString()};
}

std::string ExportOf(const Document& document) {
    return "export of " + document.strId + " as " + kDocxMime + "\n";
}

bool IsConflictExportName(const std::string& name) {
    const std::string prefix = "report_";
    const std::string suffix = "_conflict (1).docx";
    return name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The task's folder, the export's conflict name shown as kConflictExport.
TreeContent LocalView(SyncWorld& world) {
    TreeContent view;
    for (const auto& [path, content] : world.LocalTree()) {
        view[IsConflictExportName(path) ? kConflictExport : path] = content;
    }
    return view;
}

// The service's items in the task's folder: a plain file as "file <md5>", a document as
// "document <id> v<version> <modifiedTime>".
std::map<std::string, std::string> RemoteView(SyncWorld& world) {
    std::map<std::string, std::string> view;
    Json items = world.Fake().Control("drive/tree");
    for (int i = 0; i < items.GetArraySize(); ++i) {
        Json item = items[i];
        if (item["trashed"].ToBoolean() || !item.Has("parents") ||
            item["parents"][0].ToString() != world.RemoteRoot()) {
            continue;
        }
        const std::string mime = item["mimeType"].ToString();
        std::string& shown = view[item["name"].ToString()];
        if (!shown.empty()) shown += " and ";
        if (mime == kDocumentMime) {
            shown += "document " + item["id"].ToString() + " v" + item["version"].ToString() + " " +
                     item["modifiedTime"].ToString();
        } else {
            shown += "file " + item["md5Checksum"].ToString();
        }
    }
    return view;
}

// Waits until both sides show what is expected and the daemon reports "done" with nothing
// left to sync.
testing::AssertionResult Settles(SyncWorld& world, const TreeContent& local,
                                 const std::map<std::string, std::string>& remote, seconds bound) {
    TreeContent seenLocal;
    std::map<std::string, std::string> seenRemote;
    const bool done = SyncWorld::WaitFor(
        [&] {
            seenLocal = LocalView(world);
            seenRemote = RemoteView(world);
            return seenLocal == local && seenRemote == remote && world.Idle();
        },
        bound, std::chrono::milliseconds(250));
    if (done) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "after " << bound.count() << " s\nexpected local:\n"
                                       << Describe(local) << "local:\n"
                                       << Describe(seenLocal) << "expected remote:\n"
                                       << Describe(remote) << "remote:\n"
                                       << Describe(seenRemote);
}

bool Requested(SyncWorld& world, const std::string& method, const std::string& pathEnd) {
    Json requests = world.Fake().Requests();
    for (int i = 0; i < requests.GetArraySize(); ++i) {
        const std::string path = requests[i]["path"].ToString();
        if (requests[i]["method"].ToString() == method && path.size() >= pathEnd.size() &&
            path.compare(path.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0) {
            return true;
        }
    }
    return false;
}

class Documents : public ::testing::TestWithParam<DocumentCase> {};

const DocumentCase kCases[] = {
    {"off_local_file_first", Order::LocalFirst, Trans::Off},
    {"off_document_first", Order::DocumentFirst, Trans::Off},
    {"on_local_file_first", Order::LocalFirst, Trans::On},
    {"on_document_first", Order::DocumentFirst, Trans::On},
    {"on_later_local_file_first", Order::LocalFirst, Trans::OnLater},
    {"on_later_document_first", Order::DocumentFirst, Trans::OnLater},
};

TEST_P(Documents, ALocalDocxAndADocumentOfItsNameAreBothKept) {
    const DocumentCase& c = GetParam();
    SyncWorld::Options options;
    options.bLongTokens = true;
    SyncWorld world(options);
    SaveTransGdoc(world, c.trans == Trans::On);
    const Document document = CreateDocument(world, "report");

    if (c.order == Order::LocalFirst) {
        // Both are there when the daemon starts; the listing of the service's folder is held
        // back, so that the local file is indexed before the document is listed.
        world.WriteLocal("report.docx", kLocalContent);
        world.Fake().AddFault(R"({"method": "GET", "path": "/drive/v3/files", "delay": 3})");
        world.StartDaemon(ScaledDaemon());
    } else if (c.trans == Trans::On) {
        // The document is listed, and its export held back on the way, when the local file
        // appears.
        world.Fake().AddFault(R"({"method": "GET", "path_regex": "/export$", "delay": 3})");
        world.StartDaemon(ScaledDaemon());
        ASSERT_TRUE(SyncWorld::WaitFor(
            [&] { return Requested(world, "GET", "/files/" + document.strId + "/export"); },
            seconds(60)));
        world.WriteLocal("report.docx", kLocalContent);
    } else {
        // The document is listed (and left out of the sync) when the local file appears.
        world.StartDaemon(ScaledDaemon());
        ASSERT_TRUE(SyncWorld::WaitFor(
            [&] { return Requested(world, "GET", "/drive/v3/files") && world.Idle(); },
            seconds(60)));
        world.WriteLocal("report.docx", kLocalContent);
    }

    TreeContent local = {{"report.docx", Md5Hex(kLocalContent)}};
    const std::map<std::string, std::string> remote = {
        {"report.docx", "file " + Md5Hex(kLocalContent)},
        {"report",
         "document " + document.strId + " v" + document.strVersion + " " + document.strModified}};
    if (c.trans == Trans::On) local[kConflictExport] = Md5Hex(ExportOf(document));
    ASSERT_TRUE(Settles(world, local, remote, seconds(120)));

    if (c.trans == Trans::OnLater) {
        ASSERT_TRUE(SendTransGdoc(world, true));
        local[kConflictExport] = Md5Hex(ExportOf(document));
        ASSERT_TRUE(Settles(world, local, remote, seconds(120)));
        // And off again: both files stay as they are.
        ASSERT_TRUE(SendTransGdoc(world, false));
        world.WriteLocal("later.txt", "after the switch");
        local["later.txt"] = Md5Hex("after the switch");
        std::map<std::string, std::string> withLater = remote;
        withLater["later.txt"] = "file " + Md5Hex("after the switch");
        EXPECT_TRUE(Settles(world, local, withLater, seconds(120)));
    }
    EXPECT_FALSE(Requested(world, "PATCH", "/upload/drive/v3/files/" + document.strId));
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Documents, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
