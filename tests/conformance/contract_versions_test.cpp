// Writes conditional on a version: an update, a delete or a move given the version the caller
// read acts only while the entry is still that version. Another client's write in between is
// refused, never replaced or deleted with the file; the caller reads again and decides again.

#include "contract.h"

namespace {

CONTRACT_SUITE(ContractVersions);

TYPED_TEST(ContractVersions, AFileCarriesAVersionThatItsContentWritesChange) {
    Contract& c = this->c;
    if (!c.side.bConditionalWrites) GTEST_SKIP() << "bConditionalWrites is false";
    const std::string id = c.Put("doc", c.Root(), "one", 1600000000)->GetID();
    const std::string first = c.Fs().GetFileInfoUncached(id)->GetVersion();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(c.Fs().GetFileInfoUncached(id)->GetVersion(), first);
    EXPECT_EQ(c.Fs().GetFileInfo(id)->GetVersion(), first);
    c.side.OtherEdit(id, "two, longer", 1600000100);
    EXPECT_NE(c.Fs().GetFileInfoUncached(id)->GetVersion(), first);
}

TYPED_TEST(ContractVersions, AWriteOrDeleteGivenTheVersionReadActsOnlyOnThatVersion) {
    Contract& c = this->c;
    if (!c.side.bConditionalWrites) GTEST_SKIP() << "bConditionalWrites is false";
    struct Case {
        const char* name;
        bool bDelete;
        bool bOtherWrites;
    };
    const Case cases[] = {{"update-unchanged", false, false},
                          {"update-after-their-edit", false, true},
                          {"delete-unchanged", true, false},
                          {"delete-after-their-edit", true, true}};
    int64_t modifiedTime = 1600000000;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string id = c.Put(test.name, c.Root(), "mine, as read", modifiedTime)->GetID();
        const std::string seen = c.Fs().GetFileInfoUncached(id)->GetVersion();
        ASSERT_FALSE(seen.empty());
        if (test.bOtherWrites) c.side.OtherEdit(id, "theirs, written meanwhile", modifiedTime + 60);
        std::unique_ptr<File_Media> source = c.Source("mine, new", modifiedTime + 120);
        auto write = [&] {
            return test.bDelete ? c.Fs().Delete(id, seen) : c.Fs().UpdateFile(*source, id, seen);
        };
        if (test.bOtherWrites) {
            Contract::ExpectCode(kChangedSinceRead, [&] { write(); });
            std::unique_ptr<FileInfo> kept = c.Fs().GetFileInfoUncached(id);
            EXPECT_FALSE(kept->IsDeleted());
            EXPECT_EQ(c.side.Fetch(id), "theirs, written meanwhile");
        } else if (test.bDelete) {
            write();
            c.ExpectGone(id);
        } else {
            const std::string written = write()->GetID();
            EXPECT_EQ(c.side.Fetch(written), "mine, new");
        }
        modifiedTime += 1000;
    }
}

// A move given the version read, on a side whose service takes it: another client's edit in
// between refuses the move, and the edit stays where it was with its content and time.
TYPED_TEST(ContractVersions, AMoveGivenTheVersionReadActsOnlyOnThatVersion) {
    Contract& c = this->c;
    if (!c.side.bConditionalMoves) GTEST_SKIP() << "bConditionalMoves is false";
    const std::string root = c.Root();
    const std::string folder = c.Fs().CreatFolder("into", root)->GetID();
    for (const bool bOtherWrites : {false, true}) {
        SCOPED_TRACE(bOtherWrites ? "after-their-edit" : "unchanged");
        const std::string name = bOtherWrites ? "edited.txt" : "kept.txt";
        const std::string id = c.Put(name, root, "mine, as read", 1600000000)->GetID();
        const std::string seen = c.Fs().GetFileInfoUncached(id)->GetVersion();
        ASSERT_FALSE(seen.empty());
        if (!bOtherWrites) {
            const std::string moved = c.Fs().MoveFileIfUnchanged(id, name, folder, seen)->GetID();
            EXPECT_EQ(c.Fs().GetFileInfoUncached(moved)->GetParents(),
                      std::set<std::string>{folder});
            continue;
        }
        c.side.OtherEdit(id, "theirs, written meanwhile", 1600000060);
        const int64_t editTime = c.Fs().GetFileInfoUncached(id)->GetModifiedTime();
        Contract::ExpectCode(kChangedSinceRead,
                             [&] { c.Fs().MoveFileIfUnchanged(id, "moved.txt", folder, seen); });
        std::unique_ptr<FileInfo> kept = c.Fs().GetFileInfoUncached(id);
        EXPECT_FALSE(kept->IsDeleted());
        EXPECT_EQ(kept->GetName(), name);
        EXPECT_EQ(kept->GetParents(), std::set<std::string>{root});
        EXPECT_EQ(kept->GetModifiedTime(), editTime);
        EXPECT_EQ(c.side.Fetch(id), "theirs, written meanwhile");
    }
}

}  // namespace
