// Reads past the cache, the change feed and downloads: how the engine learns what another
// client did, and how content arrives whole or not at all.

#include "contract.h"

namespace {

CONTRACT_SUITE(ContractFeed);

TYPED_TEST(ContractFeed, ChangeFeedAfterEachWrite) {
    Contract& c = this->c;
    if (!c.side.bCursorFeed) {
        // This side's feed is its watcher's queue, not a cursor over its own writes.
        EXPECT_FALSE(c.Fs().ListChange()->HasCursor());
        return;
    }
    ASSERT_TRUE(c.Fs().SupportChange());
    const std::string root = c.Root();
    std::string folder;
    EXPECT_EQ(c.ChangedBy([&] { folder = c.Fs().CreatFolder("f", root)->GetID(); }).count(folder),
              1u);
    std::string file;
    EXPECT_EQ(c.ChangedBy([&] { file = c.Put("x", root, "1")->GetID(); }).count(file), 1u);
    EXPECT_EQ(c.ChangedBy([&] { c.Fs().UpdateFile(*c.Source("22"), file); }).count(file), 1u);
    EXPECT_EQ(c.ChangedBy([&] { c.Fs().MoveFile(file, "y", folder); }).count(file), 1u);
    EXPECT_EQ(c.ChangedBy([&] { c.Fs().Delete(file); }).count(file), 1u);
}

}  // namespace
