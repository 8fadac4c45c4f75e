// Sizes and content: what goes up comes back byte for byte, with the hash and the
// modification time the engine compares against its own reading of the local file.

#include <cstdlib>
#include <map>

#include "base/hashes.h"
#include "contract.h"

namespace {

// Where a side uploads in one piece, sizes around this still cross the buffers on the way.
constexpr int64_t kNominalChunk = 64 * 1024;

// The hash types a side's DefaultHashType stands for: the local side answers "all" and
// computes each of them on demand.
std::vector<std::string> HashTypes(const std::string& defaultType) {
    if (defaultType == "all") return {"MD5", "SHA1", "QXOR", "DROPBOX"};
    return {defaultType};
}

// lib/base's hash of a local file, in the form the engine compares with the side's.
std::string LocalHash(const std::string& type, const std::string& path) {
    if (type == "MD5") return Get_File_MD5_Hash(path);
    if (type == "SHA1") return Get_File_Sha1_Hash(path);
    if (type == "QXOR") return Get_File_QXor_Hash(path);
    if (type == "DROPBOX") return Get_Dropbox_Hash(path);
    ADD_FAILURE() << "lib/base has no hash named '" << type << "'";
    return "";
}

void ExpectTime(Contract& c, int64_t readBack, int64_t given) {
    if (!c.side.bKeepsGivenTime) return;
    EXPECT_LT(std::llabs(readBack - given), c.side.i64TimePrecision)
        << "given " << given << ", read back " << readBack;
}

std::unique_ptr<FileInfo> ListedEntry(Contract& c, const std::string& folderID,
                                      const std::string& id) {
    for (auto& entry : c.List(folderID)) {
        if (entry->GetID() == id) return std::move(entry);
    }
    return nullptr;
}

}  // namespace

void ContentAndHashOfEachSize(Contract& c) {
    const int64_t chunk = c.side.i64ChunkSize > 0 ? c.side.i64ChunkSize : kNominalChunk;
    const std::string root = c.Root();
    const std::vector<std::string> types = HashTypes(c.Fs().DefaultHashType());
    // Each size has its own time, a day and a second apart, so that no entry passes with
    // another one's time.
    int64_t modifiedTime = 1600000000;
    unsigned seed = 0;
    for (const int64_t size : {int64_t{0}, int64_t{1}, chunk - 1, chunk + 1, 3 * chunk}) {
        SCOPED_TRACE("size " + std::to_string(size));
        modifiedTime += 86401;
        const std::string content = Contract::Bytes(static_cast<size_t>(size), ++seed);
        std::unique_ptr<File_Media> source = c.Source(content, modifiedTime);
        // Hashed before the upload: the local side moves its source into place.
        std::map<std::string, std::string> expected;
        for (const std::string& type : types) {
            expected[type] = LocalHash(type, source->GetFilePath());
        }

        std::unique_ptr<FileInfo> put =
            c.Fs().PutFile(*source, "size" + std::to_string(size), root);
        std::unique_ptr<FileInfo> read = c.Fs().GetFileInfoUncached(put->GetID());
        // A scan compares what the listing says.
        std::unique_ptr<FileInfo> listed = ListedEntry(c, root, put->GetID());
        ASSERT_TRUE(listed);
        const std::vector<FileInfo*> entries{put.get(), read.get(), listed.get()};
        for (FileInfo* entry : entries) {
            EXPECT_EQ(entry->GetSize(), size);
            ExpectTime(c, entry->GetModifiedTime(), modifiedTime);
            // Whatever time the side keeps, every way of reading the entry tells the same one:
            // the engine would take a difference for a change.
            EXPECT_EQ(entry->GetModifiedTime(), put->GetModifiedTime());
        }
        // Each type asked of every entry in turn, as two tasks of different services would:
        // an entry must not answer one type with a hash it keeps of another.
        // A side without hashes must give none rather than a wrong one: the engine would take
        // equal files for different ones.
        for (const std::string& type : types) {
            for (FileInfo* entry : entries) {
                EXPECT_EQ(entry->GetHashValue(type), c.side.bEntriesHaveHash ? expected[type] : "")
                    << type;
            }
        }
        const std::string back = c.side.Fetch(put->GetID());
        EXPECT_EQ(back.size(), content.size());
        EXPECT_TRUE(back == content) << "content read back differs";
    }
}

namespace {

CONTRACT_SUITE(ContractContent);

TYPED_TEST(ContractContent, ContentAndHashOfEachSize) {
    ContentAndHashOfEachSize(this->c);
}

// An update carries its own time as an upload does, and replaces the old one; a time past
// 2038, as a device with a wrong clock gives, survives the way through the service.
TYPED_TEST(ContractContent, UpdateTakesTheGivenTime) {
    Contract& c = this->c;
    const int64_t later = 4102444801;  // 2100-01-01 00:00:01 UTC
    std::unique_ptr<FileInfo> put = c.Put("dated", c.Root(), "old", 1500000000);
    std::unique_ptr<FileInfo> updated =
        c.Fs().UpdateFile(*c.Source("new content", later), put->GetID());
    ExpectTime(c, updated->GetModifiedTime(), later);
    ExpectTime(c, c.Fs().GetFileInfoUncached(updated->GetID())->GetModifiedTime(), later);
    EXPECT_EQ(c.Fs().GetFileInfoUncached(updated->GetID())->GetModifiedTime(),
              updated->GetModifiedTime());
}

}  // namespace
