// A service document is indexed under its name plus the export extension ("report.docx"): a
// local file of that name that is not the document's export is a file of its own. Whichever
// is recorded first, the two never share a row; the document goes to a conflict name. Only the
// engine's own download of the export, or a move from a place of the document, pairs a local
// item with it.

#include <gtest/gtest.h>

#include "base/names.h"
#include "index_fixture.h"

namespace {

class DocumentIndexTest : public IndexTest {
  protected:
    FileDB::EventType Local(const std::string& id, const std::string& src = "",
                            FileInfo::FileType type = FileInfo::File,
                            const std::string& placed = "") {
        FakeFileInfo item = LocalEntry(id, type, 5, 50);
        return upDB->UpdateLocalFile(&item, src, false, placed);
    }
    FileDB::EventType Document(const std::string& id, const std::string& name,
                               const std::string& parent, const std::string& syncPath = "") {
        FakeFileInfo entry = Remote(id, name, {parent}, FileInfo::OnlineDocument, 0, 70);
        return upDB->UpdateRemoteFile(&entry, syncPath);
    }
    void RemoteFolder(const std::string& id, const std::string& name, const std::string& parent) {
        FakeFileInfo entry = Remote(id, name, {parent}, FileInfo::Folder);
        upDB->UpdateRemoteFile(&entry, "");
    }
    // Local id, remote id and remote type of a path's row; "none" without a row.
    std::string Sides(const std::string& path) {
        auto row = Row(path);
        if (row.empty()) return "none";
        return row["L_ID"] + "|" + row["R_ID"] + "|" + row["R_TYPE"];
    }
    static std::string Conflict(const std::string& folder, const std::string& name, int n = 1) {
        return folder + GetConflictName(name, n);
    }
    // Ends the changes of every row, as the sync would once both sides agree.
    void Synced() {
        upDB->FormatQuery("UPDATE file_table SET L_CHANGED=0, R_CHANGED=0, L_FROM='', R_FROM='';");
    }
};

}  // namespace

TEST_F(DocumentIndexTest, ALocalFileRecordedFirstKeepsItsRowAndTheDocumentGoesBesideIt) {
    EXPECT_EQ(Local("/report.docx"), FileDB::New);
    EXPECT_EQ(Document("doc", "report.docx", "root"), FileDB::New);
    EXPECT_EQ(Sides("/report.docx"), "/report.docx||");
    EXPECT_EQ(Row("/report.docx")["L_CHANGED"], "1");
    const std::string aside = Conflict("/", "report.docx");
    EXPECT_EQ(Sides(aside), "|doc|2");
    EXPECT_EQ(Row(aside)["R_CHANGED"], "1");
    EXPECT_EQ(Row(aside)["R_NAME"], "report.docx");
    EXPECT_EQ(RowCount(), 3u);

    // Listed again: the document stays where it went.
    EXPECT_EQ(Document("doc", "report.docx", "root"), FileDB::None);
    EXPECT_EQ(Sides("/report.docx"), "/report.docx||");
    EXPECT_EQ(RowCount(), 3u);

    // A plain file of that name under the same rule takes the local file's row, as before.
    FakeFileInfo file = Remote("file", "report.docx", {"root"}, FileInfo::File, 5, 50);
    EXPECT_EQ(upDB->UpdateRemoteFile(&file, "/report.docx"), FileDB::New);
    EXPECT_EQ(Sides("/report.docx"), "/report.docx|file|0");
}

TEST_F(DocumentIndexTest, ADocumentRecordedFirstGoesBesideALocalFileOfItsName) {
    EXPECT_EQ(Document("doc", "report.docx", "root"), FileDB::New);
    EXPECT_EQ(Sides("/report.docx"), "|doc|2");
    EXPECT_EQ(Local("/report.docx"), FileDB::New);
    EXPECT_EQ(Sides("/report.docx"), "/report.docx||");
    EXPECT_EQ(Row("/report.docx")["L_CHANGED"], "1");
    const std::string aside = Conflict("/", "report.docx");
    EXPECT_EQ(Sides(aside), "|doc|2");
    EXPECT_EQ(Row(aside)["R_CHANGED"], "1");
    EXPECT_EQ(RowCount(), 3u);

    // Both listed again: nothing moves.
    EXPECT_EQ(Document("doc", "report.docx", "root"), FileDB::None);
    EXPECT_EQ(Local("/report.docx"), FileDB::None);
    EXPECT_EQ(RowCount(), 3u);

    // A second document of the name goes to the next conflict name, as a third local file
    // of a name held twice would.
    EXPECT_EQ(Document("doc2", "report.docx", "root"), FileDB::New);
    EXPECT_EQ(Sides(Conflict("/", "report.docx", 2)), "|doc2|2");
}

TEST_F(DocumentIndexTest, TheDownloadsOwnRecordPairsTheExportWithItsDocument) {
    Document("doc", "report.docx", "root");
    // The engine put the export in place for the row of /report.docx.
    EXPECT_EQ(Local("/report.docx", "", FileInfo::File, "/report.docx"), FileDB::New);
    EXPECT_EQ(Sides("/report.docx"), "/report.docx|doc|2");
    EXPECT_EQ(RowCount(), 2u);

    // Paired, it stays paired: both sides recorded again, and a local edit of the export is
    // the row's own change.
    Synced();
    EXPECT_EQ(Document("doc", "report.docx", "root"), FileDB::None);
    EXPECT_EQ(Local("/report.docx"), FileDB::None);
    FakeFileInfo edited = LocalEntry("/report.docx", FileInfo::File, 9, 90);
    EXPECT_EQ(upDB->UpdateLocalFile(&edited, ""), FileDB::Changed);
    EXPECT_EQ(Sides("/report.docx"), "/report.docx|doc|2");
    EXPECT_EQ(Row("/report.docx")["L_CHANGED"], "1");

    // The export deleted and a file of its name put back before the sync: the row held the
    // export, so the new file takes it as the export's new content.
    FakeFileInfo gone = LocalEntry("/report.docx");
    gone.bDeleted = true;
    upDB->UpdateLocalFile(&gone, "");
    EXPECT_EQ(Row("/report.docx")["L_DELETED"], "1");
    EXPECT_EQ(Local("/report.docx"), FileDB::Changed);
    EXPECT_EQ(Sides("/report.docx"), "/report.docx|doc|2");
    EXPECT_EQ(RowCount(), 2u);

    // A record placed for another row does not pair.
    Document("doc2", "memo.docx", "root");
    EXPECT_EQ(Local("/memo.docx", "", FileInfo::File, "/other.docx"), FileDB::New);
    EXPECT_EQ(Sides("/memo.docx"), "/memo.docx||");
    EXPECT_EQ(Sides(Conflict("/", "memo.docx")), "|doc2|2");
}

TEST_F(DocumentIndexTest, MovesPairOnlyWhatCameFromTheDocument) {
    RemoteFolder("fa", "a", "root");
    RemoteFolder("fb", "b", "root");
    Local("/a", "", FileInfo::Folder);
    Local("/b", "", FileInfo::Folder);
    Document("doc", "report.docx", "fa");
    Local("/a/report.docx", "", FileInfo::File, "/a/report.docx");
    Synced();

    // The document moved on the service, then its export here (the sync carrying the move
    // out, or the watcher's report of that move): the export follows it.
    EXPECT_EQ(Document("doc", "report.docx", "fb"), FileDB::New);
    EXPECT_EQ(Sides("/b/report.docx"), "|doc|2");
    EXPECT_EQ(Local("/b/report.docx", "/a/report.docx"), FileDB::Changed);
    EXPECT_EQ(Sides("/b/report.docx"), "/b/report.docx|doc|2");

    // Another local file renamed to a document's export name is a file of its own.
    Document("doc2", "memo.docx", "fb");
    Local("/b/notes.docx");
    EXPECT_EQ(Local("/b/memo.docx", "/b/notes.docx"), FileDB::Changed);
    EXPECT_EQ(Sides("/b/memo.docx"), "/b/memo.docx||");
    EXPECT_EQ(Row("/b/memo.docx")["L_FROM"], "/b/notes.docx");
    EXPECT_EQ(Sides(Conflict("/b/", "memo.docx")), "|doc2|2");
}

TEST_F(DocumentIndexTest, RenamesOnBothSidesAndTheEnginesOwnMovesStillPair) {
    Document("doc", "report.docx", "root");
    Local("/report.docx", "", FileInfo::File, "/report.docx");
    Synced();

    // The export renamed here, and the document the same way on the service before the sync:
    // the local item came from the document's place, so the document joins it.
    EXPECT_EQ(Local("/plan.docx", "/report.docx"), FileDB::Changed);
    EXPECT_EQ(Sides("/plan.docx"), "/plan.docx||");
    EXPECT_EQ(Document("doc", "plan.docx", "root"), FileDB::New);
    EXPECT_EQ(Sides("/plan.docx"), "/plan.docx|doc|2");
    EXPECT_FALSE(HasRow(Conflict("/", "plan.docx")));
    Synced();
    upDB->UpdateChangedStatus("/report.docx");

    // The engine renames a document after a local rename of its export and records it at
    // the place it meant.
    EXPECT_EQ(Local("/idea.docx", "/plan.docx"), FileDB::Changed);
    EXPECT_EQ(Document("doc", "idea.docx", "root", "/idea.docx"), FileDB::New);
    EXPECT_EQ(Sides("/idea.docx"), "/idea.docx|doc|2");
    EXPECT_FALSE(HasRow(Conflict("/", "idea.docx")));
}

TEST_F(DocumentIndexTest, FolderMovesBringNoLocalFileTogetherWithADocument) {
    // A local folder renamed to where the service has a folder holding a document: the local
    // file of the export's name inside it stays a file of its own.
    RemoteFolder("fb", "b", "root");
    Document("doc", "report.docx", "fb");
    Local("/x", "", FileInfo::Folder);
    Local("/x/report.docx");
    EXPECT_EQ(Local("/b", "/x", FileInfo::Folder), FileDB::Changed);
    EXPECT_EQ(Sides("/b/report.docx"), "/b/report.docx||");
    EXPECT_EQ(Sides(Conflict("/b/", "report.docx")), "|doc|2");

    // A folder renamed on the service to where a local folder holds a file of a document's
    // export name: the document goes beside that file.
    RemoteFolder("fc", "c", "root");
    Document("doc2", "memo.docx", "fc");
    Local("/d", "", FileInfo::Folder);
    Local("/d/memo.docx");
    RemoteFolder("fc", "d", "root");
    EXPECT_EQ(Sides("/d/memo.docx"), "/d/memo.docx||");
    EXPECT_EQ(Sides(Conflict("/d/", "memo.docx")), "|doc2|2");
    EXPECT_FALSE(HasRow("/c/memo.docx"));
}
