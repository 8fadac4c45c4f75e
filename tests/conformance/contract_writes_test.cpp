// Writes onto names: what a side answers when a write meets an entry that is there already,
// or a parent that is not.

#include "contract.h"

namespace {

CONTRACT_SUITE(ContractWrites);

TYPED_TEST(ContractWrites, RootEntry) {
    std::unique_ptr<FileInfo> root = this->c.Fs().GetRootInfo();
    EXPECT_EQ(root->GetFileType(), FileInfo::Folder);
    EXPECT_FALSE(root->IsDeleted());
    EXPECT_EQ(this->c.Fs().GetFileInfo(root->GetID())->GetID(), root->GetID());
}

TYPED_TEST(ContractWrites, FolderOntoAnExistingName) {
    Contract& c = this->c;
    const std::string root = c.Root();
    std::unique_ptr<FileInfo> folder = c.Fs().CreatFolder("docs", root);
    EXPECT_EQ(folder->GetFileType(), FileInfo::Folder);
    EXPECT_EQ(folder->GetName(), "docs");
    EXPECT_EQ(folder->GetParents(), std::set<std::string>{root});

    switch (c.side.existingFolder) {
        case Side::ReturnsExisting:
            EXPECT_EQ(c.Fs().CreatFolder("docs", root)->GetID(), folder->GetID());
            break;
        case Side::Refuses17:
            Contract::ExpectCode(17, [&] { c.Fs().CreatFolder("docs", root); });
            break;
        case Side::MakesSecond:
            EXPECT_NE(c.Fs().CreatFolder("docs", root)->GetID(), folder->GetID());
            break;
    }
    c.Put("taken", root, "x");
    if (!c.side.bDuplicateNames) {
        Contract::ExpectCode(17, [&] { c.Fs().CreatFolder("taken", root); });
    } else {
        // Names are no keys on this side: the folder stands beside the file.
        EXPECT_EQ(c.Fs().CreatFolder("taken", root)->GetFileType(), FileInfo::Folder);
    }
}

TYPED_TEST(ContractWrites, PutGetUpdate) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string first = Contract::Bytes(300000, 1);
    std::unique_ptr<FileInfo> put = c.Put("a.bin", root, first);
    EXPECT_EQ(put->GetName(), "a.bin");
    EXPECT_EQ(put->GetSize(), 300000);
    EXPECT_EQ(put->GetFileType(), FileInfo::File);
    EXPECT_EQ(c.side.Fetch(put->GetID()) == first, true);

    const std::string second = Contract::Bytes(1000, 2);
    std::unique_ptr<FileInfo> updated = c.Fs().UpdateFile(*c.Source(second), put->GetID());
    if (c.side.bUpdateKeepsID) {
        EXPECT_EQ(updated->GetID(), put->GetID());
    }
    EXPECT_EQ(updated->GetSize(), 1000);
    EXPECT_EQ(c.side.Fetch(updated->GetID()) == second, true);
    EXPECT_EQ(c.Fs().GetFileInfo(updated->GetID())->GetSize(), 1000);
}

TYPED_TEST(ContractWrites, MissingParentAndExistingName) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string missing = c.side.MissingID();
    c.ExpectGone(missing);
    Contract::ExpectRefused(c.side.iMissingParentOnFolder,
                            [&] { c.Fs().CreatFolder("x", missing); });
    Contract::ExpectRefused(c.side.iMissingParentOnPut, [&] { c.Put("x", missing, "x"); });

    std::unique_ptr<FileInfo> first = c.Put("same", root, "1");
    std::unique_ptr<FileInfo> other = c.Put("other", root, "2");
    if (!c.side.bDuplicateNames) {
        Contract::ExpectCode(17, [&] { c.Put("same", root, "3"); });
        Contract::ExpectCode(17, [&] { c.Fs().MoveFile(other->GetID(), "same", ""); });
    } else {
        // Names are no keys on this side: the second file stands beside the first.
        EXPECT_NE(c.Put("same", root, "3")->GetID(), first->GetID());
        EXPECT_EQ(c.Fs().MoveFile(other->GetID(), "same", "")->GetName(), "same");
    }
}

}  // namespace
