// Names: what a side keeps of the name it is given, which names it takes for one entry, and
// that the engine's path keys treat names the same way. A name the side cannot hold is
// refused in the declared form, never stored under another name.

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/names.h"
#include "contract.h"
#include "index/file_db.h"

namespace {

CONTRACT_SUITE(ContractNames);

// The name as the side should read it back.
std::string Kept(Contract& c, const std::string& name) {
    return c.side.bNormalisesNames ? Normalize_To_NFC(name) : name;
}

std::optional<int> DeclaredRefusal(Contract& c, const std::string& name) {
    for (const auto& [refused, answer] : c.side.refusedNames) {
        if (refused == name) return answer;
    }
    return std::nullopt;
}

// Characters that paths, URLs, queries and shells treat specially, both Unicode forms, bytes
// that are no text, and the longest name most file systems hold.
std::vector<std::string> TrickyNames() {
    std::string longest;
    while (longest.size() < 253) longest += "\xC3\xA4";  // a-umlaut, two bytes
    longest += "x";
    return {
        "with  two spaces.txt",
        "a%20b%.txt",
        "#1 note",
        "a?b",
        "it's",
        "a\"b",
        "R&D=x",
        "c++ notes",
        "-rf",
        "bad\xFFname",    // not UTF-8, as a local file's name may be
        "caf\xC3\xA9",    // NFC
        "nai\xCC\x88ve",  // NFD
        longest,
    };
}

TYPED_TEST(ContractNames, TrickyNamesReadBackOrAreRefused) {
    Contract& c = this->c;
    const std::string files = c.Fs().CreatFolder("files", c.Root())->GetID();
    const std::string folders = c.Fs().CreatFolder("folders", c.Root())->GetID();
    ASSERT_EQ(TrickyNames().back().size(), 255u);

    std::vector<std::string> names = TrickyNames();
    // The side's own refused names as well, those the table lacks.
    for (const auto& [refused, answer] : c.side.refusedNames) {
        if (std::find(names.begin(), names.end(), refused) == names.end()) {
            names.push_back(refused);
        }
    }
    std::multiset<std::string> kept;
    for (const std::string& name : names) {
        SCOPED_TRACE("name '" + name + "'");
        if (std::optional<int> answer = DeclaredRefusal(c, name)) {
            Contract::ExpectRefused(*answer, [&] { c.Put(name, files, name); });
            Contract::ExpectRefused(*answer, [&] { c.Fs().CreatFolder(name, folders); });
            continue;
        }
        kept.insert(Kept(c, name));
        std::unique_ptr<FileInfo> file = c.Put(name, files, name);
        EXPECT_EQ(file->GetName(), Kept(c, name));
        EXPECT_EQ(c.Fs().GetFileInfoUncached(file->GetID())->GetName(), Kept(c, name));
        EXPECT_EQ(c.side.Fetch(file->GetID()), name);
        std::unique_ptr<FileInfo> folder = c.Fs().CreatFolder(name, folders);
        EXPECT_EQ(folder->GetName(), Kept(c, name));
        EXPECT_EQ(c.Fs().GetFileInfoUncached(folder->GetID())->GetName(), Kept(c, name));
        EXPECT_TRUE(c.List(folder->GetID()).empty());
    }
    // Nothing was stored under a cut or changed name, and nothing beside the names taken.
    EXPECT_EQ(c.ListNames(files), kept);
    EXPECT_EQ(c.ListNames(folders), kept);
}

// The engine keys paths by the rules of the side's service; a side that merges two names
// into one entry that the keys tell apart, or the other way round, would make the index
// and the side disagree about which entry a path names.
TYPED_TEST(ContractNames, NamesOneEntryExactlyWhereTheEngineKeysAgree) {
    Contract& c = this->c;
    const std::string& service = c.side.strService;
    EXPECT_EQ(IsNFCRequiredCloud(service), c.side.bNormalisesNames) << "'" << service << "'";
    EXPECT_EQ(IsCaseInsensitiveCloud(service), c.side.bCaseInsensitive) << "'" << service << "'";
    const FileDB::PathRules rules{IsNFCRequiredCloud(service), IsCaseInsensitiveCloud(service)};

    struct Pair {
        const char* what;
        std::string first;
        std::string second;
    };
    const Pair pairs[] = {
        {"Unicode forms", "caf\xC3\xA9", "cafe\xCC\x81"},
        {"case", "Notes.txt", "NOTES.TXT"},
        {"different names", "notes.txt", "notes.text"},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.what);
        const std::string folder = c.Fs().CreatFolder(pair.what, c.Root())->GetID();
        std::unique_ptr<FileInfo> first = c.Put(pair.first, folder, "first");
        bool bOneEntry = false;
        try {
            c.Put(pair.second, folder, "second");
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), 17) << error.what();
            bOneEntry = true;
        }
        // The refused write left the first file as it was.
        EXPECT_EQ(c.side.Fetch(first->GetID()), "first");
        EXPECT_EQ(c.List(folder).size(), bOneEntry ? 1u : 2u);
        if (!c.side.bDuplicateNames) {
            EXPECT_EQ(bOneEntry, rules.Key(pair.first) == rules.Key(pair.second));
        }
    }
}

}  // namespace
