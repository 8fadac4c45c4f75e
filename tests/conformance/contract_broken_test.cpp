// Sides broken on purpose, each the way a new driver could be: the matching case of the
// contract must fail on it, and pass on the same side left whole. A suite that passes a
// broken side would pass a broken driver too.

#include <gtest/gtest-spi.h>

#include <exception>
#include <functional>
#include <vector>

#include "contract.h"
#include "forwarding_file_system.h"

namespace {

// The side `Inner` with its storage seen through `Wrapper`; its declarations and another
// client's hand are the inner side's own.
template <typename Inner, typename Wrapper>
class WrappedSide : public Inner {
  public:
    FileSystem& Fs() override { return wrapper; }

  private:
    Wrapper wrapper{Inner::Fs()};
};

class Faithful : public ForwardingFileSystem {
  public:
    explicit Faithful(FileSystem& target) : ForwardingFileSystem(target, "") {}
};

// A listing that ends one page early, as a driver that stops at the last page token instead
// of after it would.
class DropsLastPage : public Faithful {
  public:
    using Faithful::Faithful;

    std::unique_ptr<FileList> ListFolder(std::string id) override {
        return std::make_unique<AllButLastPage>(Faithful::ListFolder(id));
    }

  private:
    // The pages keep their bounds, so that only the missing page tells this listing apart.
    class AllButLastPage : public FileList {
      public:
        explicit AllButLastPage(std::unique_ptr<FileList> inner) {
            pages.emplace_back();
            while (inner->HasMore()) {
                pages.back().push_back(inner->Next());
                if (!inner->HasNext()) pages.emplace_back();
            }
            while (!pages.empty() && pages.back().empty()) pages.pop_back();
            if (pages.size() > 1) pages.pop_back();
        }
        bool HasNext() override { return iPage < pages.size() && iNext < pages[iPage].size(); }
        bool HasMore() override {
            if (!HasNext() && iPage + 1 < pages.size()) {
                ++iPage;
                iNext = 0;
            }
            return HasNext();
        }
        std::unique_ptr<FileInfo> Next() override { return std::move(pages[iPage][iNext++]); }
        std::string GetCursor() override { return ""; }

      private:
        std::vector<std::vector<std::unique_ptr<FileInfo>>> pages;
        size_t iPage = 0;
        size_t iNext = 0;
    };
};

// A read that should pass the cache but is served from it, as a driver that forgets to
// bypass its own cache would.
class UncachedReadServedFromCache : public Faithful {
  public:
    using Faithful::Faithful;

    std::unique_ptr<FileInfo> GetFileInfoUncached(std::string id) override {
        return Faithful::GetFileInfo(id);
    }
};

// Every entry reports a hash one digit off the content's, as a driver that reads the wrong
// field of the service's reply would.
class WrongHash : public Faithful {
  public:
    using Faithful::Faithful;

    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override {
        return Lie(Faithful::GetFileInfo(id));
    }
    std::unique_ptr<FileInfo> GetFileInfoUncached(std::string id) override {
        return Lie(Faithful::GetFileInfoUncached(id));
    }
    std::unique_ptr<FileInfo> GetFile(File_Media& media, std::string id) override {
        return Lie(Faithful::GetFile(media, id));
    }
    std::unique_ptr<FileInfo> PutFile(File_Media& media, std::string name,
                                      std::string parentID) override {
        return Lie(Faithful::PutFile(media, name, parentID));
    }
    std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id,
                                         std::string seenVersion = "") override {
        return Lie(Faithful::UpdateFile(media, id, seenVersion));
    }

  private:
    class LyingEntry : public FileInfo {
      public:
        explicit LyingEntry(std::unique_ptr<FileInfo> entry) : upEntry(std::move(entry)) {}
        std::string GetVersion() override { return upEntry->GetVersion(); }
        std::string GetID() override { return upEntry->GetID(); }
        std::string GetName() override { return upEntry->GetName(); }
        int64_t GetSize() override { return upEntry->GetSize(); }
        int64_t GetCreatedTime() override { return upEntry->GetCreatedTime(); }
        int64_t GetModifiedTime() override { return upEntry->GetModifiedTime(); }
        std::set<std::string> GetParents() override { return upEntry->GetParents(); }
        bool IsDeleted() override { return upEntry->IsDeleted(); }
        FileType GetFileType() override { return upEntry->GetFileType(); }
        bool QuickHash() override { return upEntry->QuickHash(); }
        bool IsIDPath() override { return upEntry->IsIDPath(); }
        std::string GetHashValue(std::string type) override {
            std::string hash = upEntry->GetHashValue(type);
            if (!hash.empty()) hash.back() = hash.back() == '0' ? '1' : '0';
            return hash;
        }

      private:
        std::unique_ptr<FileInfo> upEntry;
    };

    static std::unique_ptr<FileInfo> Lie(std::unique_ptr<FileInfo> entry) {
        return std::make_unique<LyingEntry>(std::move(entry));
    }
};

// Whether `check` reports a failure or ends in an exception; what it reports does not count
// against the test that asks.
bool Fails(const std::function<void()>& check) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        try {
            check();
        } catch (const std::exception&) {
            return true;
        }
    }
    for (int i = 0; i < results.size(); ++i) {
        if (results.GetTestPartResult(i).failed()) return true;
    }
    return false;
}

template <typename Inner, typename Broken>
void ExpectCaught(void (*contractCase)(Contract&)) {
    {
        WrappedSide<Inner, Faithful> whole;
        Contract c(whole);
        EXPECT_FALSE(Fails([&] { contractCase(c); })) << "the case fails on a whole side";
    }
    WrappedSide<Inner, Broken> broken;
    Contract c(broken);
    EXPECT_TRUE(Fails([&] { contractCase(c); })) << "the case passes a broken side";
}

TEST(BrokenSides, ListingThatDropsItsLastPage) {
    ExpectCaught<MemorySide, DropsLastPage>(&ListingHoldsEveryEntryOnce);
}

TEST(BrokenSides, UncachedReadServedFromTheCache) {
    ExpectCaught<DriveSide, UncachedReadServedFromCache>(&ReadPastCacheSeesAnotherClientsEdit);
}

TEST(BrokenSides, WrongHash) {
    ExpectCaught<MemorySide, WrongHash>(&ContentAndHashOfEachSize);
}

}  // namespace
