// Listings and the account: every entry of a folder exactly once, whatever the paging, and
// figures of space and a hash type that the engine can use.

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>

#include "base/hashes.h"
#include "contract.h"

namespace {

// Lists a folder page by page: the names seen, and how many entries each page held (a page
// ends where an entry is no longer at hand without a fetch).
std::vector<size_t> ListPages(Contract& c, const std::string& folderID,
                              std::multiset<std::string>& names) {
    std::vector<size_t> pages;
    std::unique_ptr<FileList> list = c.Fs().ListFolder(folderID);
    while (list->HasMore()) {
        size_t count = 0;
        while (list->HasNext()) {
            names.insert(list->Next()->GetName());
            ++count;
        }
        pages.push_back(count);
    }
    return pages;
}

}  // namespace

void ListingHoldsEveryEntryOnce(Contract& c) {
    c.side.UseSmallPages();
    const int pageSize = c.side.iSmallPageSize;
    // Three full pages and a part of a fourth on a paged side: a listing that stops a page
    // early, or hands out one twice, shows in the names.
    const int count = pageSize > 0 ? 3 * pageSize + pageSize / 2 + 1 : 25;
    const std::string folder = c.Fs().CreatFolder("many", c.Root())->GetID();
    std::set<std::string> made;
    for (int i = 0; i < count; ++i) {
        const std::string name = "n" + std::to_string(i);
        made.insert(name);
        if (i % 2) {
            c.Fs().CreatFolder(name, folder);
        } else {
            c.Put(name, folder, name);
        }
    }
    std::multiset<std::string> seen;
    const std::vector<size_t> pages = ListPages(c, folder, seen);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made);
    EXPECT_EQ(seen.size(), made.size());

    // The pages are as the side declares them: full pages of the declared size and a last
    // one that is not larger, or the whole folder at once.
    if (pageSize > 0) {
        ASSERT_EQ(pages.size(), 4u);
        for (size_t i = 0; i + 1 < pages.size(); ++i) {
            EXPECT_EQ(pages[i], static_cast<size_t>(pageSize)) << "page " << i;
        }
        EXPECT_EQ(pages.back(), static_cast<size_t>(pageSize / 2 + 1));
    } else {
        EXPECT_EQ(pages, std::vector<size_t>{static_cast<size_t>(count)});
    }
}

namespace {

CONTRACT_SUITE(ContractListings);

TYPED_TEST(ContractListings, ListingHoldsEveryEntryOnce) {
    ListingHoldsEveryEntryOnce(this->c);
}

// A folder that never held anything and one whose last entry was deleted list nothing, on
// the small pages too, and the listing ends without a Next.
TYPED_TEST(ContractListings, EmptyFolderListsNothing) {
    Contract& c = this->c;
    c.side.UseSmallPages();
    const std::string fresh = c.Fs().CreatFolder("fresh", c.Root())->GetID();
    const std::string emptied = c.Fs().CreatFolder("emptied", c.Root())->GetID();
    c.Fs().Delete(c.Put("only", emptied, "x")->GetID());
    for (const std::string& folder : {fresh, emptied}) {
        std::unique_ptr<FileList> list = c.Fs().ListFolder(folder);
        EXPECT_FALSE(list->HasMore()) << folder;
        EXPECT_FALSE(list->HasNext()) << folder;
    }
}

// A thousand entries that another client made, listed whole in the side's own paging.
TYPED_TEST(ContractListings, ThousandEntriesListedWhole) {
    Contract& c = this->c;
    const std::string folder = c.Fs().CreatFolder("thousand", c.Root())->GetID();
    c.side.OtherSeed(folder, "e", 1000);
    std::set<std::string> expected;
    for (int n = 0; n < 1000; ++n) {
        char name[16];
        std::snprintf(name, sizeof(name), "e%05d", n);
        expected.insert(name);
    }
    std::multiset<std::string> names;
    std::set<std::string> ids;
    for (const auto& entry : c.List(folder)) {
        names.insert(entry->GetName());
        ids.insert(entry->GetID());
        EXPECT_EQ(entry->GetParents().count(folder), 1u) << entry->GetName();
        EXPECT_EQ(entry->GetFileType(), FileInfo::File) << entry->GetName();
    }
    EXPECT_EQ(names.size(), 1000u);
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
}

// Space figures the engine can compare: free never above total, or, for an account without a
// limit, total -1 and free the largest value. Used and free need not add up to total (a
// service counts its trash or other products in one and not the other).
TYPED_TEST(ContractListings, AccountFigures) {
    FileSystem& fs = this->c.Fs();
    const int64_t total = fs.GetTotalSpace();
    const int64_t used = fs.GetUsedSpace();
    const int64_t free = fs.GetFreeSpace();
    EXPECT_GE(used, 0);
    EXPECT_GE(free, 0);
    if (total == -1) {
        EXPECT_EQ(free, std::numeric_limits<int64_t>::max());
    } else {
        EXPECT_GT(total, 0);
        EXPECT_LE(free, total);
    }
}

// The engine compares the side's hashes with those it computes of local files: the default
// type must be one that lib/base computes. The local folder answers "all": it computes each.
TYPED_TEST(ContractListings, DefaultHashTypeIsOneComputedLocally) {
    FileSystem& fs = this->c.Fs();
    const std::map<std::string, std::string (*)(std::string)> computed = {
        {"MD5", Get_File_MD5_Hash},
        {"SHA1", Get_File_Sha1_Hash},
        {"QXOR", Get_File_QXor_Hash},
        {"DROPBOX", Get_Dropbox_Hash}};
    const std::string type = fs.DefaultHashType();
    if (type == "all") {
        for (const auto& entry : computed) EXPECT_TRUE(fs.SupportHash(entry.first)) << entry.first;
        return;
    }
    EXPECT_EQ(computed.count(type), 1u) << "'" << type << "'";
    EXPECT_TRUE(fs.SupportHash(type)) << type;
}

}  // namespace
