#pragma once
// The storage contract: what the sync engine may rely on whichever side it talks to. Each
// case is a function over a Side, so that a test can also run it against a side broken on
// purpose; the typed suites run every case on every side. A case that does not apply to a
// side skips itself, naming the declaration that rules it out.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "net/file_media.h"
#include "storage_sides.h"

class Contract {
  public:
    explicit Contract(Side& side) : side(side) {}

    FileSystem& Fs() { return side.Fs(); }
    std::string Root() { return Fs().GetRootInfo()->GetID(); }

    // A fresh local file of `content` opened as an upload source, modified at `modifiedTime`
    // when that is not 0.
    std::unique_ptr<File_Media> Source(const std::string& content, int64_t modifiedTime = 0);
    std::unique_ptr<FileInfo> Put(const std::string& name, const std::string& parent,
                                  const std::string& content, int64_t modifiedTime = 0);
    static std::string Bytes(size_t size, unsigned seed);

    // Every entry of a folder, read through all its pages, in the order listed.
    std::vector<std::unique_ptr<FileInfo>> List(const std::string& folderID);
    std::multiset<std::string> ListNames(const std::string& folderID);

    // Runs `write` and returns the ids that the change feed reports after it.
    std::set<std::string> ChangedBy(const std::function<void()>& write);

    // Either form the interface allows for an id that names nothing.
    void ExpectGone(const std::string& id);
    // A refusal in the declared form: a code of std::system_error, or kServiceMessage.
    static void ExpectRefused(int answer, const std::function<void()>& call);
    static void ExpectCode(int code, const std::function<void()>& call);

    Side& side;

  private:
    TempDir sources;
    int iSources = 0;
};

using AllSides = ::testing::Types<MemorySide, MemorySideWithoutFeed, LocalSide, DriveSide,
                                  OneDriveSide, DropboxSide, BaiduSide, YandexSide, LumoraSide>;

class SideNames {
  public:
    template <typename T>
    static std::string GetName(int) {
        if (std::is_same_v<T, MemorySide>) return "Memory";
        if (std::is_same_v<T, MemorySideWithoutFeed>) return "MemoryWithoutFeed";
        if (std::is_same_v<T, LocalSide>) return "Local";
        if (std::is_same_v<T, DriveSide>) return "GoogleDrive";
        if (std::is_same_v<T, OneDriveSide>) return "OneDrive";
        if (std::is_same_v<T, BaiduSide>) return "Baidu";
        if (std::is_same_v<T, YandexSide>) return "Yandex";
        if (std::is_same_v<T, LumoraSide>) return "Lumora";
        return "Dropbox";
    }
};

template <typename SideType>
class ContractTest : public ::testing::Test {
  protected:
    SideType side;
    Contract c{side};
};

// A typed suite named `Suite` that runs on every side.
#define CONTRACT_SUITE(Suite)                       \
    template <typename SideType>                    \
    class Suite : public ContractTest<SideType> {}; \
    TYPED_TEST_SUITE(Suite, AllSides, SideNames)

// The cases that tests of deliberately broken sides run as well.
void ListingHoldsEveryEntryOnce(Contract& c);
void ReadPastCacheSeesAnotherClientsEdit(Contract& c);
void ContentAndHashOfEachSize(Contract& c);
