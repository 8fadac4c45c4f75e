// Moves and deletes: where an entry goes, what its id is afterwards, and what is left. Every
// step goes on with the id that the side handed back, as the engine does: on a side whose ids
// are paths, the old id names nothing after a move.

#include <system_error>
#include <vector>

#include "contract.h"

namespace {

CONTRACT_SUITE(ContractMoves);

// What the side holds now, past any cache it keeps: what is gone must be gone on the side.
void ExpectGoneOnSide(Contract& c, const std::string& id) {
    try {
        EXPECT_TRUE(c.Fs().GetFileInfoUncached(id)->IsDeleted()) << id;
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 2) << id << ": " << error.what();
    }
}

void ExpectAlive(Contract& c, const std::string& id) {
    EXPECT_FALSE(c.Fs().GetFileInfoUncached(id)->IsDeleted()) << id;
}

// The id of a moved entry as the side declares it: a new one where ids are paths (and the old
// one then names nothing), the same one where ids are the service's own.
void ExpectIDAfterMove(Contract& c, const std::string& before, const std::string& after) {
    if (c.side.bIDsChangeWithMove) {
        EXPECT_NE(after, before);
        ExpectGoneOnSide(c, before);
    } else {
        EXPECT_EQ(after, before);
    }
}

// The one entry of `folderID` named `name`.
std::unique_ptr<FileInfo> Child(Contract& c, const std::string& folderID, const std::string& name) {
    std::unique_ptr<FileInfo> found;
    for (auto& entry : c.List(folderID)) {
        if (entry->GetName() != name) continue;
        EXPECT_TRUE(found == nullptr) << name << " is listed twice";
        found = std::move(entry);
    }
    EXPECT_TRUE(found != nullptr) << name << " is not listed";
    return found;
}

TYPED_TEST(ContractMoves, RenameThenMoveIntoAnotherFolder) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string folder = c.Fs().CreatFolder("dest", root)->GetID();
    const std::string content = Contract::Bytes(5000, 3);
    std::unique_ptr<FileInfo> put = c.Put("a.bin", root, content, 1700000000);

    std::unique_ptr<FileInfo> renamed = c.Fs().MoveFile(put->GetID(), "b.bin", "");
    EXPECT_EQ(renamed->GetName(), "b.bin");
    EXPECT_EQ(renamed->GetParents(), std::set<std::string>{root});
    ExpectIDAfterMove(c, put->GetID(), renamed->GetID());
    EXPECT_EQ(c.ListNames(root), (std::multiset<std::string>{"b.bin", "dest"}));

    std::unique_ptr<FileInfo> moved = c.Fs().MoveFile(renamed->GetID(), "c.bin", folder);
    EXPECT_EQ(moved->GetName(), "c.bin");
    EXPECT_EQ(moved->GetParents(), std::set<std::string>{folder});
    ExpectIDAfterMove(c, renamed->GetID(), moved->GetID());
    EXPECT_EQ(c.ListNames(folder), std::multiset<std::string>{"c.bin"});
    EXPECT_EQ(c.ListNames(root), std::multiset<std::string>{"dest"});

    // A move is no edit: the content and its time stay as they were.
    std::unique_ptr<FileInfo> read = c.Fs().GetFileInfoUncached(moved->GetID());
    EXPECT_EQ(read->GetSize(), 5000);
    EXPECT_EQ(read->GetModifiedTime(), put->GetModifiedTime());
    EXPECT_EQ(c.side.Fetch(moved->GetID()) == content, true);
}

// The engine reads an entry, decides to move it, and another client edits it before the move
// goes out: the move takes neither that edit's content nor its time back.
TYPED_TEST(ContractMoves, AMoveKeepsAnEditMadeAfterTheEntryWasRead) {
    Contract& c = this->c;
    const std::string root = c.Root();
    std::unique_ptr<FileInfo> put = c.Put("m.txt", root, "mine", 1700000000);
    c.Fs().GetFileInfo(put->GetID());
    c.side.OtherEdit(put->GetID(), "theirs, written meanwhile", 1700000060);

    std::unique_ptr<FileInfo> moved = c.Fs().MoveFile(put->GetID(), "n.txt", "");
    std::unique_ptr<FileInfo> read = c.Fs().GetFileInfoUncached(moved->GetID());
    EXPECT_EQ(read->GetName(), "n.txt");
    EXPECT_NE(read->GetModifiedTime(), put->GetModifiedTime());
    EXPECT_EQ(read->GetModifiedTime(), moved->GetModifiedTime());
    EXPECT_EQ(c.side.Fetch(moved->GetID()), "theirs, written meanwhile");
}

TYPED_TEST(ContractMoves, CaseOnlyRename) {
    Contract& c = this->c;
    const std::string root = c.Root();
    std::unique_ptr<FileInfo> put = c.Put("photo.jpg", root, "jpeg");
    // Where names compare without case the entry's own name is no taken name; either way
    // the new spelling is the one kept. (A side that keys ids by the folded path may keep the
    // id, so only the returned id is relied on.)
    std::unique_ptr<FileInfo> renamed = c.Fs().MoveFile(put->GetID(), "Photo.JPG", "");
    EXPECT_EQ(renamed->GetName(), "Photo.JPG");
    EXPECT_EQ(c.ListNames(root), std::multiset<std::string>{"Photo.JPG"});
    EXPECT_EQ(c.side.Fetch(renamed->GetID()), "jpeg");
}

// A move onto a name that another entry holds never replaces that entry: where names are keys
// it is refused with 17 and both stay as they were; elsewhere both stand side by side.
TYPED_TEST(ContractMoves, MoveOntoATakenName) {
    struct Row {
        const char* what;
        bool bFolders;
    };
    // Two folders: rename(2) would put an empty folder over an empty one without a word.
    for (const Row& row : {Row{"file onto file", false}, Row{"folder onto empty folder", true}}) {
        SCOPED_TRACE(row.what);
        Contract& c = this->c;
        const std::string base =
            c.Fs().CreatFolder(row.bFolders ? "folders" : "files", c.Root())->GetID();
        const std::string dest = c.Fs().CreatFolder("dest", base)->GetID();
        std::string taken;
        std::string mover;
        if (row.bFolders) {
            taken = c.Fs().CreatFolder("taken", dest)->GetID();
            mover = c.Fs().CreatFolder("mover", base)->GetID();
            c.Put("inside", mover, "mine");
        } else {
            taken = c.Put("taken", dest, "theirs")->GetID();
            mover = c.Put("mover", base, "mine")->GetID();
        }

        if (!c.side.bDuplicateNames) {
            Contract::ExpectCode(17, [&] { c.Fs().MoveFile(mover, "taken", dest); });
            EXPECT_EQ(c.ListNames(base), (std::multiset<std::string>{"dest", "mover"}));
            ExpectAlive(c, mover);
            ExpectAlive(c, taken);
            if (row.bFolders) {
                EXPECT_TRUE(c.List(taken).empty());
                EXPECT_EQ(c.ListNames(mover), std::multiset<std::string>{"inside"});
            } else {
                EXPECT_EQ(c.side.Fetch(taken), "theirs");
                EXPECT_EQ(c.side.Fetch(mover), "mine");
            }
        } else {
            const std::string moved = c.Fs().MoveFile(mover, "taken", dest)->GetID();
            EXPECT_EQ(c.ListNames(dest), (std::multiset<std::string>{"taken", "taken"}));
            ExpectAlive(c, taken);
            if (!row.bFolders) {
                EXPECT_EQ(c.side.Fetch(taken), "theirs");
                EXPECT_EQ(c.side.Fetch(moved), "mine");
            }
        }
    }
}

TYPED_TEST(ContractMoves, MoveIntoAMissingParent) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string id = c.Put("stays", root, "here")->GetID();
    if (c.side.iMissingParentOnMove == kMakesParent) {
        // The side makes the folder on the way: the entry arrives in it, whole.
        const std::string missing = c.side.MissingID();
        std::unique_ptr<FileInfo> moved = c.Fs().MoveFile(id, "gone", missing);
        EXPECT_EQ(moved->GetParents(), std::set<std::string>{missing});
        EXPECT_EQ(c.ListNames(missing), std::multiset<std::string>{"gone"});
        ExpectIDAfterMove(c, id, moved->GetID());
        EXPECT_EQ(c.side.Fetch(moved->GetID()), "here");
        return;
    }
    Contract::ExpectRefused(c.side.iMissingParentOnMove,
                            [&] { c.Fs().MoveFile(id, "gone", c.side.MissingID()); });
    std::unique_ptr<FileInfo> entry = c.Fs().GetFileInfoUncached(id);
    EXPECT_FALSE(entry->IsDeleted());
    EXPECT_EQ(entry->GetName(), "stays");
    EXPECT_EQ(entry->GetParents(), std::set<std::string>{root});
    EXPECT_EQ(c.side.Fetch(id), "here");
}

TYPED_TEST(ContractMoves, FolderMovesWithItsContent) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string dest = c.Fs().CreatFolder("dest", root)->GetID();
    const std::string box = c.Fs().CreatFolder("box", root)->GetID();
    const std::string a = c.Put("a.txt", box, "alpha")->GetID();
    const std::string sub = c.Fs().CreatFolder("sub", box)->GetID();
    const std::string b = c.Put("b.txt", sub, "beta")->GetID();

    std::unique_ptr<FileInfo> moved = c.Fs().MoveFile(box, "box2", dest);
    EXPECT_EQ(moved->GetName(), "box2");
    EXPECT_EQ(moved->GetFileType(), FileInfo::Folder);
    EXPECT_EQ(c.ListNames(root), std::multiset<std::string>{"dest"});
    EXPECT_EQ(c.ListNames(dest), std::multiset<std::string>{"box2"});

    // The children are found at the new place, under the ids that the listing gives there.
    const std::string newBox = moved->GetID();
    EXPECT_EQ(c.ListNames(newBox), (std::multiset<std::string>{"a.txt", "sub"}));
    std::unique_ptr<FileInfo> newA = Child(c, newBox, "a.txt");
    std::unique_ptr<FileInfo> newSub = Child(c, newBox, "sub");
    ASSERT_TRUE(newA && newSub);
    std::unique_ptr<FileInfo> newB = Child(c, newSub->GetID(), "b.txt");
    ASSERT_TRUE(newB);
    EXPECT_EQ(c.side.Fetch(newA->GetID()), "alpha");
    EXPECT_EQ(c.side.Fetch(newB->GetID()), "beta");

    // Where ids are paths, everything below the folder has a new one and the old ones name
    // nothing; elsewhere the folder and its children keep theirs.
    ExpectIDAfterMove(c, box, newBox);
    ExpectIDAfterMove(c, a, newA->GetID());
    ExpectIDAfterMove(c, sub, newSub->GetID());
    ExpectIDAfterMove(c, b, newB->GetID());
}

// A folder moved into itself or below itself would leave the tree in a loop that no listing
// from the root reaches: the move is refused and nothing changes.
TYPED_TEST(ContractMoves, FolderMovedBelowItselfIsRefused) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string box = c.Fs().CreatFolder("box", root)->GetID();
    const std::string sub = c.Fs().CreatFolder("sub", box)->GetID();
    c.Put("kept", sub, "kept");
    for (const std::string& target : {box, sub}) {
        SCOPED_TRACE(target == box ? "into itself" : "into its own subfolder");
        EXPECT_ANY_THROW(c.Fs().MoveFile(box, "loop", target));
        EXPECT_EQ(c.ListNames(root), std::multiset<std::string>{"box"});
        EXPECT_EQ(c.ListNames(box), std::multiset<std::string>{"sub"});
        EXPECT_EQ(c.ListNames(sub), std::multiset<std::string>{"kept"});
        std::unique_ptr<FileInfo> read = c.Fs().GetFileInfoUncached(box);
        EXPECT_FALSE(read->IsDeleted());
        EXPECT_EQ(read->GetParents(), std::set<std::string>{root});
    }
}

// A delete takes the entry named and nothing beside it; deleting it again finds it gone in
// one of the two forms the interface allows.
TYPED_TEST(ContractMoves, DeleteAFileAndAgain) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string id = c.Put("doomed", root, "x")->GetID();
    const std::string neighbour = c.Put("doomed2", root, "keep")->GetID();

    EXPECT_TRUE(c.Fs().Delete(id)->IsDeleted());
    c.ExpectGone(id);
    ExpectGoneOnSide(c, id);
    EXPECT_EQ(c.ListNames(root), std::multiset<std::string>{"doomed2"});
    EXPECT_EQ(c.side.Fetch(neighbour), "keep");
    if (c.side.bDeletesIntoTrash) {
        // The owner can still get it back: the trash holds it, and it alone.
        EXPECT_EQ(c.side.TrashedIDs(), std::vector<std::string>{id});
    }

    try {
        EXPECT_TRUE(c.Fs().Delete(id)->IsDeleted());
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 2) << error.what();
    }
    EXPECT_EQ(c.ListNames(root), std::multiset<std::string>{"doomed2"});
}

TYPED_TEST(ContractMoves, DeleteAFolderWithItsContent) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string box = c.Fs().CreatFolder("box", root)->GetID();
    const std::string a = c.Put("a", box, "alpha")->GetID();
    const std::string sub = c.Fs().CreatFolder("sub", box)->GetID();
    const std::string b = c.Put("b", sub, "beta")->GetID();
    const std::string other = c.Fs().CreatFolder("box2", root)->GetID();
    c.Put("a", other, "kept");

    EXPECT_TRUE(c.Fs().Delete(box)->IsDeleted());
    c.ExpectGone(box);
    for (const std::string& id : {box, a, sub, b}) ExpectGoneOnSide(c, id);
    if (c.side.bDeletesIntoTrash) {
        // The folder goes into the trash whole, as one entry.
        EXPECT_EQ(c.side.TrashedIDs(), std::vector<std::string>{box});
    }
    EXPECT_EQ(c.ListNames(root), std::multiset<std::string>{"box2"});
    EXPECT_EQ(c.ListNames(other), std::multiset<std::string>{"a"});
}

// The root is the one entry the engine must never lose: its delete is refused with the side's
// declared answer, and the root and all it holds are there afterwards.
TYPED_TEST(ContractMoves, RootDeleteIsRefused) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string file = c.Put("file", root, "content")->GetID();
    const std::string folder = c.Fs().CreatFolder("folder", root)->GetID();
    const std::string inner = c.Put("inner", folder, "deep")->GetID();

    Contract::ExpectRefused(c.side.iRootDeleteAnswer, [&] { c.Fs().Delete(root); });
    ExpectAlive(c, root);
    EXPECT_EQ(c.ListNames(root), (std::multiset<std::string>{"file", "folder"}));
    EXPECT_EQ(c.ListNames(folder), std::multiset<std::string>{"inner"});
    ExpectAlive(c, file);
    ExpectAlive(c, inner);
    EXPECT_EQ(c.side.Fetch(inner), "deep");
}

}  // namespace
