// Listings and the account: every entry of a folder exactly once, whatever the paging, and
// figures of space that the engine can compare.

#include "contract.h"

void ListingHoldsEveryEntryOnce(Contract& c) {
    c.side.UseSmallPages();
    const std::string folder = c.Fs().CreatFolder("many", c.Root())->GetID();
    std::set<std::string> made;
    for (int i = 0; i < 25; ++i) {
        const std::string name = "n" + std::to_string(i);
        made.insert(name);
        if (i % 2) {
            c.Fs().CreatFolder(name, folder);
        } else {
            c.Put(name, folder, name);
        }
    }
    const std::multiset<std::string> seen = c.ListNames(folder);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made);
    EXPECT_EQ(seen.size(), made.size());
}

namespace {

CONTRACT_SUITE(ContractListings);

TYPED_TEST(ContractListings, ListingHoldsEveryEntryOnce) {
    ListingHoldsEveryEntryOnce(this->c);
}

}  // namespace
