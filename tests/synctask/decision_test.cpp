// The per-entry decision, from real files the recorder put into the index to both sides,
// rows and event-log rows after the decided work ran.

#include <unistd.h>

#include <cstdio>

#include "base/names.h"
#include "engine_fixture.h"

namespace {

// One row of the table below. The functions capture nothing and get the fixture as an argument, so
// what setup must hand on to check, such as a remote id, goes through the fixture's strSaved.
struct Case {
    const char* name;
    std::function<void(EngineTest&)> setup;
    // The second argument is what DecideAll returned: the text of each exception that Sync threw,
    // empty when no row threw.
    std::function<void(EngineTest&, const std::vector<std::string>&)> check;
};

// Joins the event log into one string in the order of writing, as in "done upload /f;". Comparing
// the whole string also proves that nothing else was logged, and "" means that no work was logged
// at all.
std::string Events(EngineTest& t) {
    std::string text;
    for (auto& row : t.LogRows())
        text += row.strStatus + " " + row.strEvent + " " + row.strPath + ";";
    return text;
}

class DecisionTest : public EngineTest, public ::testing::WithParamInterface<Case> {};

// Each setup changes the real local folder or the in-memory remote, then records the change into
// the index; the test body decides only afterwards. The order inside a setup matters, since a
// record takes the state of the entry at that moment.
const Case kCases[] = {
    {"in step is marked",
     [](EngineTest& t) {
         t.WriteLocal("/f", "x");
         t.RemoteFile("/f", "x");
         // Two separate records of equal content: the decision has to find them in step and clear
         // both flags without a transfer.
         t.RecordLocal("/f");
         t.RecordRemote(t.RemoteId("/f"));
     },
     [](EngineTest& t, auto&) {
         EXPECT_EQ(t.RowOf("/f")["L_CHANGED"], "0");
         EXPECT_EQ(t.RowOf("/f")["R_CHANGED"], "0");
         EXPECT_EQ(Events(t), "");
     }},
    {"both absent removes the row",
     [](EngineTest& t) {
         t.InStepFile("/f", "x");
         // L_CHANGED=1 is needed besides the two deletion flags, since DecideAll selects only rows
         // with a changed flag set.
         t.Db().FormatQuery(
             "UPDATE file_table SET L_DELETED=1, R_DELETED=1, L_CHANGED=1 WHERE PATH='/f';");
     },
     [](EngineTest& t, auto&) { EXPECT_FALSE(t.HasRow("/f")); }},
    {"local deletion deletes the remote file",
     [](EngineTest& t) {
         t.InStepFile("/f", "x");
         // Taken while the file still exists on the remote. The check looks the deleted entry up
         // by this id, not by its path.
         t.strSaved = t.RemoteId("/f");
         unlink((t.strLocalRoot + "/f").c_str());
         // The file is gone by now, so RecordLocal takes its deletion branch instead of updating
         // the row.
         t.RecordLocal("/f");
     },
     [](EngineTest& t, auto&) {
         EXPECT_TRUE(t.Memory().Lookup(t.strSaved).bDeleted);
         EXPECT_EQ(Events(t), "done delete /f;");
     }},
    {"new local file is uploaded",
     [](EngineTest& t) {
         t.WriteLocal("/f", "new");
         t.RecordLocal("/f");
     },
     [](EngineTest& t, auto&) {
         EXPECT_EQ(t.Memory().Lookup(t.RemoteId("/f")).strContent, "new");
         // A cleared flag after the upload means that another DecideAll would not pick the row for
         // its local side again.
         EXPECT_EQ(t.RowOf("/f")["L_CHANGED"], "0");
         EXPECT_EQ(Events(t), "done upload /f;");
     }},
    {"local folder replaced by a file",
     [](EngineTest& t) {
         t.InStepFolder("/d");
         rmdir((t.strLocalRoot + "/d").c_str());
         t.WriteLocal("/d", "file");
         t.RecordLocal("/d");
     },
     [](EngineTest& t, auto&) {
         // The path is resolved anew, because the file need not have the id that the folder had.
         const auto entry = t.Memory().Lookup(t.RemoteId("/d"));
         EXPECT_EQ(entry.iType, FileInfo::File);
         EXPECT_EQ(entry.strContent, "file");
     }},
    {"local edit updates the remote file",
     [](EngineTest& t) {
         t.InStepFile("/f", "old");
         t.WriteLocal("/f", "newer", 2000);
         t.RecordLocal("/f");
     },
     [](EngineTest& t, auto&) {
         EXPECT_EQ(t.Memory().Lookup(t.RemoteId("/f")).strContent, "newer");
         EXPECT_EQ(t.RowOf("/f")["R_CHANGED"], "0");
     }},
    {"remote deletion deletes the local file",
     [](EngineTest& t) {
         t.InStepFile("/f", "x");
         // The id is read before the deletion, as both the deletion and its record need it.
         const std::string id = t.RemoteId("/f");
         t.Memory().Delete(id);
         t.RecordRemote(id);
     },
     [](EngineTest& t, auto&) {
         EXPECT_FALSE(t.LocalExists("/f"));
         EXPECT_EQ(Events(t), "done delete /f;");
     }},
    {"new remote file is downloaded",
     [](EngineTest& t) { t.RecordRemote(t.RemoteFile("/f", "remote", 1500)); },
     [](EngineTest& t, auto&) {
         EXPECT_EQ(t.ReadLocal("/f"), "remote");
         // Both flags have to be 0: if the file that the download itself wrote stayed flagged as a
         // local change, the next decision would take the row up again.
         EXPECT_EQ(t.RowOf("/f")["L_CHANGED"], "0");
         EXPECT_EQ(t.RowOf("/f")["R_CHANGED"], "0");
         EXPECT_EQ(Events(t), "done download /f;");
     }},
    {"a document's export is downloaded onto the document's own row",
     [](EngineTest& t) {
         t.strSaved = t.Memory().AddDocument("report.docx", t.RemoteId("/"), "exported", 1500);
         t.RecordRemote(t.strSaved);
     },
     [](EngineTest& t, auto&) {
         EXPECT_EQ(t.ReadLocal("/report.docx"), "exported");
         // The download's own record pairs the export with the document: no conflict name.
         EXPECT_EQ(t.RowOf("/report.docx")["L_ID"], "/report.docx");
         EXPECT_EQ(t.RowOf("/report.docx")["R_ID"], t.strSaved);
         EXPECT_EQ(t.RowOf("/report.docx")["L_CHANGED"], "0");
         EXPECT_EQ(t.RowOf("/report.docx")["R_CHANGED"], "0");
         EXPECT_FALSE(t.HasRow("/" + GetConflictName("report.docx", 1)));
         EXPECT_EQ(Events(t), "done download /report.docx;");
     }},
    {"remote edit updates the local file",
     [](EngineTest& t) {
         t.InStepFile("/f", "old");
         t.Memory().EditFile(t.RemoteId("/f"), "remote edit", 2000);
         t.RecordRemote(t.RemoteId("/f"));
     },
     [](EngineTest& t, auto&) { EXPECT_EQ(t.ReadLocal("/f"), "remote edit"); }},
    {"remote file replaced by a folder",
     [](EngineTest& t) {
         t.InStepFile("/f", "old");
         const std::string id = t.RemoteId("/f");
         // The deletion is recorded before the folder of the same path is made, so the index meets
         // the two remote entries one after the other, as a removal and then an arrival.
         t.Memory().Delete(id);
         t.RecordRemote(id);
         t.RecordRemote(t.RemoteFolder("/f"));
     },
     [](EngineTest& t, auto&) {
         struct stat st {};
         ASSERT_EQ(stat((t.strLocalRoot + "/f").c_str(), &st), 0);
         EXPECT_TRUE(S_ISDIR(st.st_mode));
     }},
    {"local rename is one remote rename",
     [](EngineTest& t) {
         // The names hold a quote, which ends an SQL string, and _ and %, which are wildcards in
         // LIKE. A query that failed to escape them would break or touch other rows.
         t.InStepFile("/it's_5%", "x");
         t.strSaved = t.RemoteId("/it's_5%");
         rename((t.strLocalRoot + "/it's_5%").c_str(), (t.strLocalRoot + "/b_%'").c_str());
         // The new path is recorded first and names the old one as its origin; the old path's
         // deletion follows. That link is what lets the two rows become one rename instead of a
         // deletion and an upload.
         t.RecordLocal("/b_%'", "/it's_5%");
         t.RecordLocal("/it's_5%");
     },
     [](EngineTest& t, auto&) {
         // The unchanged id shows that the remote entry was renamed, not uploaded anew. The log
         // still gets two rows for it, one for the old path and one for the new.
         EXPECT_EQ(t.RemoteId("/b_%'"), t.strSaved);
         EXPECT_EQ(Events(t), "done rename /it's_5%;done rename /b_%';");
     }},
    {"local move to a filtered path deletes",
     [](EngineTest& t) {
         t.InStepFile("/a", "x");
         t.strSaved = t.RemoteId("/a");
         {
             // The filter is added only after /a is in step, so the file is known on both sides
             // when it moves out of the task's reach. The lock guards taskConf, which the task
             // shares.
             std::lock_guard<std::recursive_mutex> guard(t.T().mutexConf);
             t.T().taskConf.setNameFilter.insert("skip");
         }
         t.MakeLocalFolder("/skip");
         t.RecordLocal("/skip");
         rename((t.strLocalRoot + "/a").c_str(), (t.strLocalRoot + "/skip/a").c_str());
         t.RecordLocal("/skip/a", "/a");
         t.RecordLocal("/a");
     },
     [](EngineTest& t, auto&) { EXPECT_TRUE(t.Memory().Lookup(t.strSaved).bDeleted); }},
    {"remote rename is one local rename",
     [](EngineTest& t) {
         t.InStepFile("/a", "x");
         const std::string id = t.RemoteId("/a");
         t.Memory().MoveFile(id, "b", "");
         // Unlike in the local rename, no old path is passed along: the same id is simply recorded
         // again under its new name.
         t.RecordRemote(id);
     },
     [](EngineTest& t, auto&) {
         EXPECT_EQ(t.ReadLocal("/b"), "x");
         EXPECT_FALSE(t.LocalExists("/a"));
         EXPECT_EQ(Events(t), "done rename /a;done rename /b;");
     }},
    {"local deletion against a remote edit downloads again",
     [](EngineTest& t) {
         t.InStepFile("/f", "x");
         unlink((t.strLocalRoot + "/f").c_str());
         t.RecordLocal("/f");
         // Both sides have changed by now. The edit has to win over the deletion, so that no
         // content is lost.
         t.Memory().EditFile(t.RemoteId("/f"), "edited", 2000);
         t.RecordRemote(t.RemoteId("/f"));
     },
     [](EngineTest& t, auto&) { EXPECT_EQ(t.ReadLocal("/f"), "edited"); }},
    {"both changed to equal content stores the hash only",
     [](EngineTest& t) {
         t.InStepFile("/f", "a");
         t.WriteLocal("/f", "bb", 2000);
         t.RecordLocal("/f");
         // With the stored hash cleared, an earlier value cannot satisfy the check, which expects
         // the MD5 of "bb".
         t.Db().FormatQuery("UPDATE file_table SET L_HASH=NULL WHERE PATH='/f';");
         t.Memory().EditFile(t.RemoteId("/f"), "bb", 3000);
         t.RecordRemote(t.RemoteId("/f"));
     },
     [](EngineTest& t, auto&) {
         EXPECT_EQ(t.RowOf("/f")["L_HASH"], MemoryMd5("bb"));
         EXPECT_EQ(t.RowOf("/f")["L_CHANGED"], "0");
         // The remote time is still 3000, not the local 2000, which together with the empty log
         // shows that equal content was not transferred.
         EXPECT_EQ(t.Memory().Lookup(t.RemoteId("/f")).i64ModifiedTime, 3000);
         EXPECT_EQ(Events(t), "");
     }},
    {"both changed at equal times: local wins",
     [](EngineTest& t) {
         t.InStepFile("/f", "a");
         t.WriteLocal("/f", "local", 2000);
         t.RecordLocal("/f");
         // Both times are 2000, so time cannot settle it, and the contents differ in length (5 and
         // 7 bytes), so they cannot pass as equal.
         t.Memory().EditFile(t.RemoteId("/f"), "remote!", 2000);
         t.RecordRemote(t.RemoteId("/f"));
     },
     [](EngineTest& t, auto&) {
         EXPECT_EQ(t.Memory().Lookup(t.RemoteId("/f")).strContent, "local");
         EXPECT_EQ(t.ReadLocal("/f"), "local");
     }},
    {"download-only task: remote wins though older",
     [](EngineTest& t) {
         {
             std::lock_guard<std::recursive_mutex> guard(t.T().mutexConf);
             // The local file below is newer, 3000 against 2000, so a choice by time alone would
             // keep it. With uploads off the remote content has to replace it.
             t.T().taskConf.bUpload = false;
         }
         t.InStepFile("/f", "a");
         t.WriteLocal("/f", "local", 3000);
         t.RecordLocal("/f");
         t.Memory().EditFile(t.RemoteId("/f"), "remote!", 2000);
         t.RecordRemote(t.RemoteId("/f"));
     },
     [](EngineTest& t, auto&) { EXPECT_EQ(t.ReadLocal("/f"), "remote!"); }},
    {"local file against a remote document is updated in place",
     [](EngineTest& t) {
         const std::string doc = t.Memory().AddDocument("f", t.RemoteId("/"), "export", 1000);
         t.strSaved = doc;
         // The export as the engine downloads it, which pairs it with the document (a local
         // file of the name that did not come from the document would be a file of its own).
         t.RecordRemote(doc);
         EXPECT_TRUE(t.DecideAll().empty());
         // The download must have ended before the local edit below, or it could still write over
         // "typed".
         t.WaitIdle();
         EXPECT_EQ(t.ReadLocal("/f"), "export");
         t.WriteLocal("/f", "typed", 2000);
         t.RecordLocal("/f");
     },
     [](EngineTest& t, auto&) {
         const auto entry = t.Memory().Lookup(t.strSaved);
         // The saved id is alive and holds the new text, so the document was updated and not
         // replaced by another entry.
         EXPECT_FALSE(entry.bDeleted);
         EXPECT_EQ(entry.strContent, "typed");
         EXPECT_EQ(t.RowOf("/f")["L_CHANGED"], "0");
     }},
    {"local move into a folder unknown remotely and moved in locally",
     [](EngineTest& t) {
         t.InStepFile("/a", "x");
         t.strSaved = t.RemoteId("/a");
         t.MakeLocalFolder("/n");
         t.RecordLocal("/n");
         rename((t.strLocalRoot + "/a").c_str(), (t.strLocalRoot + "/n/a").c_str());
         t.RecordLocal("/n/a", "/a");
         t.RecordLocal("/a");
         // Only the two rows of the move are decided here; the folder's own move is its
         // row's to carry over, so it is not made anew.
         t.Db().FormatQuery(
             "UPDATE file_table SET L_CHANGED=0, L_FROM='/elsewhere' WHERE PATH='/n';");
     },
     [](EngineTest& t, auto&) {
         // The move is not carried out: the old remote file is deleted, a new remote index is
         // asked for, and /n/a keeps L_CHANGED=1 so that a later decision can take it up.
         EXPECT_TRUE(t.Memory().Lookup(t.strSaved).bDeleted);
         EXPECT_TRUE(t.T().bReIndexRemote);
         EXPECT_EQ(t.RowOf("/n/a")["L_CHANGED"], "1");
     }},
    {"missing local parent moved in remotely is a failure",
     [](EngineTest& t) {
         t.RecordRemote(t.RemoteFolder("/p"));
         t.RecordRemote(t.RemoteFile("/p/x", "x"));
         // Clearing the flag keeps /p out of the decision, so its local folder is not made and
         // /p/x finds no parent.
         t.Db().FormatQuery(
             "UPDATE file_table SET R_CHANGED=0, R_FROM='elsewhere' WHERE PATH='/p';");
     },
     [](EngineTest& t, const std::vector<std::string>& errors) {
         ASSERT_EQ(errors.size(), 1u);
         EXPECT_EQ(errors[0], "Local parent not exist /p/x");
         // The failure is counted once against the path, besides being logged and thrown.
         EXPECT_EQ(t.Weight("/p/x"), 1);
         EXPECT_EQ(Events(t), "failed download /p/x;");
     }},
};

}  // namespace

TEST_P(DecisionTest, EndsWithBothSidesAsDecided) {
    GetParam().setup(*this);
    // A setup may itself decide and transfer, as the remote document case does, so the log is
    // emptied to leave Events with the tested decision alone.
    upLogDB->SendQuery("DELETE FROM log;");
    std::vector<std::string> errors = DecideAll();
    // Decided work may still be running in the transfer queue when DecideAll returns, so the check
    // has to wait for it.
    WaitIdle();
    GetParam().check(*this, errors);
}

// GoogleTest allows only letters, digits and underscores here, so "in step is marked" becomes
// "in_step_is_marked". The names must stay unique after this change.
INSTANTIATE_TEST_SUITE_P(Rows, DecisionTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c) {
        // The cast matters because isalnum is undefined for negative char values.
        name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
});
