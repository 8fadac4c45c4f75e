// A version written on one side survives the engine's moves: a move the engine carries over
// is not an edit of the side it moved, a move acts on a fresh read of the entry, an upload's
// record keeps a rename made meanwhile, and a conflict name goes back once its name is free.

#include <filesystem>
#include <set>

#include <gmock/gmock.h>

#include "base/paths.h"
#include "engine_fixture.h"

namespace {

using Fault = MemoryFileSystem::Fault;

class VersionsTest : public EngineTest {
  protected:
    // Decides until no row is left changed (the transfers included).
    void Settle() {
        for (int pass = 0; pass < 8; ++pass) {
            SqliteResult changed =
                Db().FormatQuery("SELECT PATH FROM file_table WHERE L_CHANGED=1 OR R_CHANGED=1;");
            if (changed.empty()) return;
            DecideAll();
            WaitIdle();
        }
        ADD_FAILURE() << "rows left changed";
    }

    // Every file of both sides by path, with its content.
    std::map<std::string, std::string> Files(bool bRemote) {
        std::map<std::string, std::string> files;
        const std::string top = bRemote ? std::string() : strLocalRoot;
        if (bRemote) {
            Walk(strRemoteRoot, "", files);
            return files;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(strLocalRoot)) {
            const std::string path = entry.path().string().substr(strLocalRoot.size());
            if (entry.is_regular_file() && path.find("/.") == std::string::npos) {
                files[path] = ReadLocal(path);
            }
        }
        return files;
    }

    void Walk(const std::string& id, const std::string& path,
              std::map<std::string, std::string>& files) {
        for (auto list = memory.ListFolder(id); list->HasNext();) {
            std::unique_ptr<FileInfo> child = list->Next();
            const std::string childPath = path + "/" + child->GetName();
            if (child->GetFileType() == FileInfo::Folder) {
                Walk(child->GetID(), childPath, files);
            } else {
                files[childPath] = memory.Lookup(child->GetID()).strContent;
            }
        }
    }

    // Both sides hold the same files, and every content of `kept` is among them.
    void ExpectSameSidesHolding(const std::set<std::string>& kept) {
        const auto local = Files(false);
        EXPECT_EQ(local, Files(true));
        std::set<std::string> contents;
        for (const auto& [path, content] : local) contents.insert(content);
        for (const std::string& content : kept) EXPECT_TRUE(contents.count(content)) << content;
    }
};

struct RenameCase {
    const char* name;
    bool bRemote;      // the side the user renamed and edited on
    bool bInFolder;    // the file lies in a folder that is renamed instead
    int64_t i64MTime;  // the edit's time; the in-step copy's is 1000
};

class OwnMoveTest : public VersionsTest, public ::testing::WithParamInterface<RenameCase> {};

// An older version written back with its time kept (as a copy that keeps times does) and
// renamed is the user's only change: the engine carries the rename over and then the content,
// instead of judging the row changed on both sides and letting the in-step copy win.
TEST_P(OwnMoveTest, ARenamedEditReachesTheOtherSide) {
    const RenameCase& c = GetParam();
    std::string oldPath = "/notes.txt", newPath = "/restored.txt";
    if (c.bInFolder) {
        InStepFolder("/d");
        oldPath = "/d/notes.txt";
        newPath = "/e/notes.txt";
    }
    InStepFile(oldPath, "in step");
    if (c.bRemote) {
        const std::string moved = RemoteId(c.bInFolder ? "/d" : oldPath);
        const std::string file = RemoteId(oldPath);
        memory.MoveFile(moved, Basename(c.bInFolder ? "/e" : newPath), RemoteId("/"));
        memory.EditFile(file, "restored", c.i64MTime);
        RecordRemote(moved);
        RecordRemote(file);
    } else {
        const std::string from = c.bInFolder ? "/d" : oldPath;
        const std::string to = c.bInFolder ? "/e" : newPath;
        std::filesystem::rename(strLocalRoot + from, strLocalRoot + to);
        WriteLocal(newPath, "restored", c.i64MTime);
        RecordLocal(to, from);
        if (c.bInFolder) RecordLocal(newPath);
    }
    Settle();
    EXPECT_EQ(ReadLocal(newPath), "restored");
    EXPECT_EQ(memory.Lookup(RemoteId(newPath)).strContent, "restored");
    EXPECT_FALSE(LocalExists(oldPath));
    EXPECT_TRUE(RemoteId(oldPath).empty());
}

INSTANTIATE_TEST_SUITE_P(EitherSide, OwnMoveTest,
                         ::testing::Values(RenameCase{"local_older", false, false, 500},
                                           RenameCase{"local_in_folder_older", false, true, 500},
                                           RenameCase{"remote_older", true, false, 500},
                                           RenameCase{"remote_same_second", true, false, 1000},
                                           RenameCase{"remote_in_folder_same_second", true, true,
                                                      1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A local edit and rename meets a cloud edit of the same file that the index has heard of
// before the decision, or not yet: either way both versions are kept.
TEST_F(VersionsTest, AMoveOverAnEditOfTheOtherSideKeepsBothVersions) {
    std::set<std::string> kept;
    for (bool bRecorded : {true, false}) {
        SCOPED_TRACE(bRecorded ? "cloud edit recorded" : "cloud edit not recorded");
        const std::string name = bRecorded ? "/a.txt" : "/b.txt";
        const std::string renamed = bRecorded ? "/a-final.txt" : "/b-final.txt";
        InStepFile(name, "in step");
        std::filesystem::rename(strLocalRoot + name, strLocalRoot + renamed);
        WriteLocal(renamed, "local edit of " + name, 2000);
        RecordLocal(renamed, name);
        memory.EditFile(RemoteId(name), "cloud edit of " + name, 3000);
        if (bRecorded) RecordRemote(RemoteId(name));
        Settle();
        kept.insert({"local edit of " + name, "cloud edit of " + name});
    }
    ExpectSameSidesHolding(kept);
}

// A cloud edit that lands after the move's fresh read and before the move itself comes back
// in the move's reply: it is the cloud's change, not part of the engine's move, and the
// unchanged local copy does not go over it. The same holds while the user also deletes the
// renamed local file before the engine has recorded its move: the deletion is carried over
// only to what the engine moved, never to the cloud's edit that came along with the move.
TEST_F(VersionsTest, AnEditLandingJustBeforeTheEnginesMoveIsKept) {
    for (const bool bLocalGone : {false, true}) {
        const std::string name = bLocalGone ? "/k.txt" : "/m.txt";
        const std::string renamed = bLocalGone ? "/k-final.txt" : "/m-final.txt";
        SCOPED_TRACE(name);
        InStepFile(name, "in step");
        const std::string id = RemoteId(name);
        std::filesystem::rename(strLocalRoot + name, strLocalRoot + renamed);
        RecordLocal(renamed, name);
        Fault edit;
        edit.strOp = "MoveFile";
        edit.strKey = id;
        edit.iNth = 1;
        edit.kind = Fault::Hook;
        edit.hook = [&, bLocalGone] {
            memory.EditFile(id, "cloud edit of " + name, 3000);
            if (!bLocalGone) return;
            std::filesystem::remove(strLocalRoot + renamed);
            RecordLocal(renamed);
        };
        memory.AddFault(edit);
        Settle();
        memory.ClearFaults();
        EXPECT_EQ(memory.Lookup(id).strContent, "cloud edit of " + name);
    }
    ExpectSameSidesHolding({"cloud edit of /m.txt", "cloud edit of /k.txt"});
}

// The engine's own move keeps the moved side's change flag only while the entry's content is
// the row's: content found new in the moved entry is that side's change.
TEST_F(VersionsTest, AnOwnMoveRecordMarksContentFoundNewAsAChange) {
    for (const bool bRemote : {false, true}) {
        for (const bool bEdited : {false, true}) {
            const std::string name = std::string(bRemote ? "/r" : "/l") + (bEdited ? "e" : "");
            SCOPED_TRACE(name);
            InStepFile(name, "in step");
            if (bRemote) {
                const std::string id = RemoteId(name);
                memory.MoveFile(id, Basename(name) + "-moved", RemoteId("/"));
                if (bEdited) memory.EditFile(id, "edited meanwhile", 2000);
                Db().UpdateRemoteFile(memory.GetFileInfo(id).get(), name + "-moved", true);
            } else {
                std::filesystem::rename(strLocalRoot + name, strLocalRoot + name + "-moved");
                if (bEdited) WriteLocal(name + "-moved", "edited meanwhile", 2000);
                Db().UpdateLocalFile(T().pLocalFS->GetFileInfo(name + "-moved").get(), name, true);
            }
            EXPECT_EQ(RowOf(name + "-moved")[bRemote ? "R_CHANGED" : "L_CHANGED"],
                      bEdited ? "1" : "0");
        }
    }
}

// Another program saves the local file after the engine's last read of it, right before the
// engine deletes it (the cloud deleted it) or replaces it (the cloud rewrote it): the save is
// kept and reaches the cloud.
TEST_F(VersionsTest, ALocalSaveJustBeforeTheEnginesDeleteOrReplacementIsKept) {
    for (const bool bDelete : {true, false}) {
        const std::string name = bDelete ? "/gone.txt" : "/rewritten.txt";
        SCOPED_TRACE(name);
        InStepFile(name, "in step");
        const std::string id = RemoteId(name);
        if (bDelete) {
            memory.Delete(id);
        } else {
            memory.EditFile(id, "cloud edit", 2000);
        }
        RecordRemote(id);
        int saves = 0;
        T().upLocalFS->SetWriteHook([&](const std::string& written) {
            if (written == name && saves++ == 0) WriteLocal(name, "saved meanwhile", 3000);
        });
        Settle();
        T().upLocalFS->SetWriteHook(nullptr);
        EXPECT_EQ(saves, 1);
        EXPECT_EQ(ReadLocal(name), "saved meanwhile");
        EXPECT_EQ(memory.Lookup(RemoteId(name)).strContent, "saved meanwhile");
    }
    ExpectSameSidesHolding({"saved meanwhile"});
}

// The mirror: the cloud renamed the file, and a local edit is not recorded yet.
TEST_F(VersionsTest, ARemoteMoveOverAnUnrecordedLocalEditKeepsBothVersions) {
    InStepFile("/r.txt", "in step");
    const std::string id = RemoteId("/r.txt");
    memory.MoveFile(id, "r-final.txt", RemoteId("/"));
    memory.EditFile(id, "cloud edit", 3000);
    RecordRemote(id);
    WriteLocal("/r.txt", "local edit", 2000);
    Settle();
    ExpectSameSidesHolding({"local edit", "cloud edit"});
}

// Both copies changed, and the local one was recorded while it was written (empty, with the
// time of that moment) before an older copy's time was put on it: the later time is judged
// on what the copies are now, so the cloud's later edit wins, in either order of reading.
TEST_F(VersionsTest, BothChangedIsJudgedOnTheCopiesAsTheyAreNow) {
    for (bool bRemoteStale : {false, true}) {
        SCOPED_TRACE(bRemoteStale ? "cloud copy recorded early" : "local copy recorded mid-write");
        const std::string path = bRemoteStale ? "/r.txt" : "/l.txt";
        InStepFile(path, "in step");
        const std::string id = RemoteId(path);
        if (bRemoteStale) {
            // The cloud copy as first recorded is older than the local edit; it was edited
            // again since, later than the local edit.
            memory.EditFile(id, "cloud first", 1500);
            RecordRemote(id);
            memory.EditFile(id, "cloud later", 3000);
            WriteLocal(path, "local edit", 2000);
            RecordLocal(path);
        } else {
            WriteLocal(path, "", 5000);
            RecordLocal(path);
            WriteLocal(path, "restored", 500);
            memory.EditFile(id, "cloud later", 2000);
            RecordRemote(id);
        }
        Settle();
        EXPECT_EQ(ReadLocal(path), "cloud later");
        EXPECT_EQ(memory.Lookup(RemoteId(path)).strContent, "cloud later");
    }
}

// Another client renames the file while the engine uploads new content of it: the upload's
// record takes the entry's new name, and the rename reaches the local side.
TEST_F(VersionsTest, AnUploadKeepsARenameMadeMeanwhile) {
    InStepFile("/d", "in step");
    const std::string id = RemoteId("/d");
    Fault rename;
    rename.strOp = "UpdateFile";
    rename.kind = Fault::Hook;
    rename.hook = [this, id] { memory.MoveFile(id, "_e.txt", RemoteId("/")); };
    memory.AddFault(rename);
    WriteLocal("/d", "new content", 2000);
    RecordLocal("/d");
    Settle();
    memory.ClearFaults();
    RecordRemote(id);
    Settle();
    EXPECT_EQ(Files(false), (std::map<std::string, std::string>{{"/_e.txt", "new content"}}));
    EXPECT_EQ(Files(true), Files(false));
}

// A remote entry was recorded under a conflict name while a local folder held its name; once
// the folder moves away, the local copy takes the entry's own name (a folder with what it
// holds), and a name taken again on the local side keeps the copy where it is.
TEST_F(VersionsTest, AConflictNameGoesBackWhenTheNameIsFree) {
    for (const char* name : {"/b", "/f"}) {
        SCOPED_TRACE(name);
        const bool bFolder = std::string(name) == "/f";
        InStepFolder(name);
        const std::string folder = RemoteId(name);
        memory.MoveFile(folder, Basename(name) + "-moved", RemoteId("/"));
        std::string entry;
        if (bFolder) {
            entry = RemoteFolder(name);
            RemoteFile(std::string(name) + "/inner.txt", "inside", 1500);
        } else {
            entry = RemoteFile(name, "file of the name", 1500);
        }
        // The entry is listed before the folder's move.
        RecordRemote(entry);
        if (bFolder) RecordRemote(RemoteId(std::string(name) + "/inner.txt"));
        RecordRemote(folder);
        Settle();
        EXPECT_FALSE(LocalExists(name));
    }
    EXPECT_TRUE(T().GiveBackConflictNames());
    Settle();
    EXPECT_EQ(ReadLocal("/b"), "file of the name");
    EXPECT_EQ(ReadLocal("/f/inner.txt"), "inside");
    EXPECT_EQ(RowOf("/f/inner.txt")["L_ID"], "/f/inner.txt");
    EXPECT_EQ(Files(false), Files(true));
    EXPECT_TRUE(
        Db().BoundQuery("SELECT PATH FROM file_table WHERE instr(PATH, 'conflict') > 0;", {})
            .empty());

    // Taken on the local side before the engine looks: the copy stays under its name.
    InStepFolder("/c");
    memory.MoveFile(RemoteId("/c"), "c-moved", RemoteId("/"));
    const std::string file = RemoteFile("/c", "file of c", 1500);
    RecordRemote(file);
    RecordRemote(RemoteId("/c-moved"));
    Settle();
    WriteLocal("/c", "the user's own c");
    EXPECT_FALSE(T().GiveBackConflictNames());
    EXPECT_EQ(ReadLocal("/c"), "the user's own c");
    EXPECT_EQ(
        Db().BoundQuery("SELECT PATH FROM file_table WHERE PATH LIKE '/c\\_%' ESCAPE '\\';", {})
            .size(),
        1u);
}

}  // namespace
