// Writes onto names: what a side answers when a write meets an entry that is there already,
// or a parent that is not. Whatever it answers, the entry already there keeps its content.

#include "contract.h"

namespace {

CONTRACT_SUITE(ContractWrites);

TYPED_TEST(ContractWrites, RootEntry) {
    std::unique_ptr<FileInfo> root = this->c.Fs().GetRootInfo();
    EXPECT_EQ(root->GetFileType(), FileInfo::Folder);
    EXPECT_FALSE(root->IsDeleted());
    EXPECT_EQ(this->c.Fs().GetFileInfo(root->GetID())->GetID(), root->GetID());
}

TYPED_TEST(ContractWrites, FileOntoAnExistingName) {
    Contract& c = this->c;
    const std::string root = c.Root();
    std::unique_ptr<FileInfo> file = c.Put("same", root, "first");
    const std::string folder = c.Fs().CreatFolder("dir", root)->GetID();
    c.Put("inside", folder, "kept");
    if (!c.side.bDuplicateNames) {
        Contract::ExpectCode(17, [&] { c.Put("same", root, "second"); });
        Contract::ExpectCode(17, [&] { c.Put("dir", root, "second"); });
        EXPECT_EQ(c.ListNames(root), (std::multiset<std::string>{"same", "dir"}));
    } else {
        // Names are no keys on this side: the second file stands beside the first.
        std::unique_ptr<FileInfo> second = c.Put("same", root, "second");
        EXPECT_NE(second->GetID(), file->GetID());
        EXPECT_EQ(c.side.Fetch(second->GetID()), "second");
        EXPECT_EQ(c.Put("dir", root, "second")->GetFileType(), FileInfo::File);
        EXPECT_EQ(c.ListNames(root), (std::multiset<std::string>{"same", "same", "dir", "dir"}));
    }
    EXPECT_EQ(c.side.Fetch(file->GetID()), "first");
    EXPECT_EQ(c.ListNames(folder), std::multiset<std::string>{"inside"});
}

TYPED_TEST(ContractWrites, FolderOntoAnExistingName) {
    Contract& c = this->c;
    const std::string root = c.Root();
    std::unique_ptr<FileInfo> folder = c.Fs().CreatFolder("docs", root);
    EXPECT_EQ(folder->GetFileType(), FileInfo::Folder);
    EXPECT_EQ(folder->GetName(), "docs");
    EXPECT_EQ(folder->GetParents(), std::set<std::string>{root});
    c.Put("inside", folder->GetID(), "kept");

    std::multiset<std::string> names{"docs"};
    switch (c.side.existingFolder) {
        case Side::ReturnsExisting:
            EXPECT_EQ(c.Fs().CreatFolder("docs", root)->GetID(), folder->GetID());
            break;
        case Side::Refuses17:
            Contract::ExpectCode(17, [&] { c.Fs().CreatFolder("docs", root); });
            break;
        case Side::MakesSecond: {
            std::unique_ptr<FileInfo> second = c.Fs().CreatFolder("docs", root);
            EXPECT_NE(second->GetID(), folder->GetID());
            EXPECT_TRUE(c.List(second->GetID()).empty());
            names.insert("docs");
            break;
        }
    }
    EXPECT_EQ(c.ListNames(folder->GetID()), std::multiset<std::string>{"inside"});

    std::unique_ptr<FileInfo> file = c.Put("taken", root, "x");
    names.insert("taken");
    if (!c.side.bDuplicateNames) {
        Contract::ExpectCode(17, [&] { c.Fs().CreatFolder("taken", root); });
    } else {
        // Names are no keys on this side: the folder stands beside the file.
        EXPECT_EQ(c.Fs().CreatFolder("taken", root)->GetFileType(), FileInfo::Folder);
        names.insert("taken");
    }
    EXPECT_EQ(c.side.Fetch(file->GetID()), "x");
    EXPECT_EQ(c.ListNames(root), names);
}

// A write into a missing parent that the side declares it takes (kMakesParent): the entry
// written lies in a folder made under the id the write named. The made folder is removed
// again, so that the next write meets a missing parent too.
void ExpectMadeParent(Contract& c, const std::string& missing, FileInfo& written,
                      const std::string& name) {
    EXPECT_EQ(written.GetName(), name);
    EXPECT_EQ(written.GetParents(), std::set<std::string>{missing});
    std::unique_ptr<FileInfo> parent = c.Fs().GetFileInfoUncached(missing);
    EXPECT_FALSE(parent->IsDeleted());
    EXPECT_EQ(parent->GetFileType(), FileInfo::Folder);
    EXPECT_EQ(c.ListNames(missing), std::multiset<std::string>{name});
}

// A parent that never was, and one that another client deleted meanwhile, as the engine
// meets it when the remote tree changed under a pass.
TYPED_TEST(ContractWrites, WriteIntoAMissingParent) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string deleted = c.side.OtherFolder(root, "deleted");
    c.side.OtherDelete(deleted);
    std::string stays = c.Put("stays", root, "content")->GetID();

    for (const std::string& missing : {c.side.MissingID(), deleted}) {
        SCOPED_TRACE("parent " + missing);
        c.ExpectGone(missing);
        if (c.side.iMissingParentOnFolder == kMakesParent) {
            ExpectMadeParent(c, missing, *c.Fs().CreatFolder("folder", missing), "folder");
            c.side.OtherDelete(missing);
        } else {
            Contract::ExpectRefused(c.side.iMissingParentOnFolder,
                                    [&] { c.Fs().CreatFolder("folder", missing); });
        }
        if (c.side.iMissingParentOnPut == kMakesParent) {
            ExpectMadeParent(c, missing, *c.Put("file", missing, "x"), "file");
            c.side.OtherDelete(missing);
        } else {
            Contract::ExpectRefused(c.side.iMissingParentOnPut,
                                    [&] { c.Put("file", missing, "x"); });
        }
        if (c.side.iMissingParentOnMove == kMakesParent) {
            std::unique_ptr<FileInfo> moved = c.Fs().MoveFile(stays, "moved", missing);
            ExpectMadeParent(c, missing, *moved, "moved");
            EXPECT_EQ(c.side.Fetch(moved->GetID()), "content");
            // Back where it was, for the checks below.
            stays = c.Fs().MoveFile(moved->GetID(), "stays", root)->GetID();
            c.side.OtherDelete(missing);
        } else {
            Contract::ExpectRefused(c.side.iMissingParentOnMove,
                                    [&] { c.Fs().MoveFile(stays, "moved", missing); });
        }
    }
    // The file that could not move (or came back) is where it was, whole.
    EXPECT_EQ(c.ListNames(root), std::multiset<std::string>{"stays"});
    EXPECT_EQ(c.side.Fetch(stays), "content");
}

TYPED_TEST(ContractWrites, UpdateKeepsOrReportsTheID) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string first = Contract::Bytes(300000, 1);
    std::unique_ptr<FileInfo> put = c.Put("a.bin", root, first);
    EXPECT_EQ(put->GetName(), "a.bin");
    EXPECT_EQ(put->GetSize(), 300000);
    EXPECT_EQ(put->GetFileType(), FileInfo::File);
    EXPECT_EQ(put->GetParents(), std::set<std::string>{root});
    EXPECT_TRUE(c.side.Fetch(put->GetID()) == first);

    const std::string second = Contract::Bytes(1000, 2);
    std::unique_ptr<FileInfo> updated = c.Fs().UpdateFile(*c.Source(second), put->GetID());
    if (c.side.bUpdateKeepsID) {
        EXPECT_EQ(updated->GetID(), put->GetID());
    }
    EXPECT_EQ(updated->GetName(), "a.bin");
    EXPECT_EQ(updated->GetSize(), 1000);
    // The id reported is the entry's: it reads back the new content, and the update made no
    // second entry beside the first.
    EXPECT_TRUE(c.side.Fetch(updated->GetID()) == second);
    EXPECT_EQ(c.Fs().GetFileInfoUncached(updated->GetID())->GetSize(), 1000);
    std::vector<std::unique_ptr<FileInfo>> listed = c.List(root);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->GetID(), updated->GetID());
    EXPECT_EQ(listed[0]->GetSize(), 1000);
}

}  // namespace
