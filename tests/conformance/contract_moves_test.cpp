// Moves and deletes: where an entry goes, what its id is afterwards, and what is left.

#include "contract.h"

namespace {

CONTRACT_SUITE(ContractMoves);

TYPED_TEST(ContractMoves, RenameMoveDelete) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string folder = c.Fs().CreatFolder("dest", root)->GetID();
    const std::string content = Contract::Bytes(5000, 3);
    std::unique_ptr<FileInfo> put = c.Put("a.bin", root, content);

    std::unique_ptr<FileInfo> renamed = c.Fs().MoveFile(put->GetID(), "b.bin", "");
    EXPECT_EQ(renamed->GetName(), "b.bin");
    EXPECT_EQ(renamed->GetParents(), std::set<std::string>{root});
    EXPECT_EQ(c.side.Fetch(renamed->GetID()) == content, true);

    std::unique_ptr<FileInfo> moved = c.Fs().MoveFile(renamed->GetID(), "c.bin", folder);
    EXPECT_EQ(moved->GetName(), "c.bin");
    EXPECT_EQ(moved->GetParents(), std::set<std::string>{folder});
    EXPECT_EQ(c.ListNames(folder), std::multiset<std::string>{"c.bin"});

    std::unique_ptr<FileInfo> deleted = c.Fs().Delete(moved->GetID());
    EXPECT_TRUE(deleted->IsDeleted());
    c.ExpectGone(moved->GetID());
    EXPECT_TRUE(c.List(folder).empty());
}

}  // namespace
