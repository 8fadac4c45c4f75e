#include "base/hashes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/background_hash.h"
#include "base/base64.h"
#include "support/log_capture.h"
#include "support/python_interpreter.h"
#include "support/temp_dir.h"

namespace {

// Beside this file in the source tree.
std::string ReferenceScript() {
    std::string source = __FILE__;
    return source.substr(0, source.rfind('/') + 1) + "reference_hashes.py";
}

std::string PseudoRandomBytes(size_t size, uint64_t seed) {
    std::string bytes(size, '\0');
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct Reference {
    std::string strMD5, strSha1, strDropbox, strQXor;
};

// Runs the independent reference over `paths` (our own temporary files).
std::vector<Reference> ReferenceHashes(const std::vector<std::string>& paths) {
    std::string command = "'" + std::string(PythonInterpreter()) + "' '" + ReferenceScript() + "'";
    for (const auto& path : paths) command += " '" + path + "'";
    struct ClosePipe {
        void operator()(FILE* pipe) const { pclose(pipe); }
    };
    std::unique_ptr<FILE, ClosePipe> pipe(popen(command.c_str(), "r"));
    if (!pipe) return {};
    std::string output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) output.append(buffer, got);
    std::vector<Reference> result;
    std::istringstream lines(output);
    Reference one;
    while (lines >> one.strMD5 >> one.strSha1 >> one.strDropbox >> one.strQXor) {
        result.push_back(one);
    }
    return result;
}

int CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return -1;
}

constexpr size_t kMiB = 1048576;

TEST(HashesTest, EveryHashMatchesTheReferenceAtBoundarySizes) {
    const size_t sizes[] = {
        0,     1,     159,          160,      161,          20479,
        20480, 20481, 4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1, 3 * 4 * kMiB + 12345};
    TempDir dir;
    std::vector<std::string> paths;
    for (size_t size : sizes) {
        paths.push_back(dir / std::string("f").append(std::to_string(size)));
        WriteTextFile(paths.back(), PseudoRandomBytes(size, size));
    }
    std::vector<Reference> expected = ReferenceHashes(paths);
    ASSERT_EQ(expected.size(), paths.size()) << "reference script failed";
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE("size " + std::to_string(sizes[i]));
        EXPECT_EQ(Get_File_MD5_Hash(paths[i]), expected[i].strMD5);
        EXPECT_EQ(Get_File_Sha1_Hash(paths[i]), expected[i].strSha1);
        EXPECT_EQ(Get_Dropbox_Hash(paths[i]), expected[i].strDropbox);
        EXPECT_EQ(Get_File_QXor_Hash(paths[i]), expected[i].strQXor);
    }
    EXPECT_EQ(expected[0].strQXor, "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}

TEST(HashesTest, QuickXorIsXoredIntoTheCallersBuffer) {
    TempDir dir;
    WriteTextFile(dir / "f", "hello");
    unsigned char once[20] = {}, twice[20] = {};
    ASSERT_EQ(quickXorHash((dir / "f").c_str(), once), 0);
    ASSERT_EQ(quickXorHash((dir / "f").c_str(), twice), 0);
    ASSERT_EQ(quickXorHash((dir / "f").c_str(), twice), 0);
    EXPECT_EQ(std::string(twice, twice + 20), std::string(20, '\0'));

    unsigned char untouched[20] = {7};
    EXPECT_EQ(quickXorHash((dir / "missing").c_str(), untouched), -1);
    EXPECT_EQ(untouched[0], 7);
}

TEST(HashesTest, UnreadableFilesRaiseTheirErrno) {
    TempDir dir;
    const std::function<std::string(std::string)> hashes[] = {
        Get_File_QXor_Hash, Get_Dropbox_Hash, Get_File_Sha1_Hash, Get_File_MD5_Hash};
    for (const auto& hash : hashes) {
        LogCapture log;
        EXPECT_EQ(CodeOf([&] { hash(dir / "missing"); }), ENOENT);
        // A folder opens but cannot be read: a failure, never the hash of nothing.
        EXPECT_EQ(CodeOf([&] { hash(dir.Path()); }), EISDIR);
        EXPECT_NE(log.Text().find("Read file fail"), std::string::npos);
    }
}

TEST(HashesTest, PartMD5ReadsAStretchOfAnOpenStream) {
    TempDir dir;
    WriteTextFile(dir / "f", "0123456789");
    struct CloseFile {
        void operator()(FILE* file) const { fclose(file); }
    };
    std::unique_ptr<FILE, CloseFile> file(fopen((dir / "f").c_str(), "rb"));
    ASSERT_TRUE(file);
    // md5("0123") and md5("")
    EXPECT_EQ(Get_File_Part_MD5(file.get(), 4), "eb62f6b9306db575c2d596b1279627a4");
    EXPECT_EQ(ftell(file.get()), 4);
    EXPECT_EQ(Get_File_Part_MD5(file.get(), 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(ftell(file.get()), 4);

    EXPECT_EQ(CodeOf([&] { Get_File_Part_MD5(file.get(), 20); }), 0);
    EXPECT_TRUE(feof(file.get()));
    rewind(file.get());
    EXPECT_EQ(CodeOf([&] { Get_File_Part_MD5(file.get(), -1); }), 0);
    errno = EBADF;
    EXPECT_EQ(CodeOf([&] { Get_File_Part_MD5(nullptr, 4); }), EBADF);
}

using Kind = ContentHash::Kind;

std::string FileHash(Kind kind, const std::string& path) {
    switch (kind) {
        case Kind::MD5:
            return Get_File_MD5_Hash(path);
        case Kind::SHA1:
            return Get_File_Sha1_Hash(path);
        case Kind::QuickXor:
            return Get_File_QXor_Hash(path);
        case Kind::Dropbox:
            return Get_Dropbox_Hash(path);
    }
    return "";
}

const Kind kKinds[] = {Kind::MD5, Kind::SHA1, Kind::QuickXor, Kind::Dropbox};

// Fed in pieces that cross the QuickXorHash's rows and the Dropbox hash's blocks, each
// incremental hash gives the text of its file function over a file of the same bytes, also
// when asked midway and fed on, and again after a reset.
TEST(HashesTest, IncrementalHashesEqualTheFileFunctions) {
    const size_t sizes[] = {0, 1, 4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1, 3 * 4 * kMiB + 12345};
    const size_t pieces[] = {159, 65537, 4 * kMiB + 3};
    TempDir dir;
    for (size_t size : sizes) {
        const std::string bytes = PseudoRandomBytes(size, size + 7);
        WriteTextFile(dir / "f", bytes);
        for (Kind kind : kKinds) {
            const std::string expected = FileHash(kind, dir / "f");
            for (size_t piece : pieces) {
                SCOPED_TRACE("size " + std::to_string(size) + " kind " +
                             std::to_string(static_cast<int>(kind)) + " in pieces of " +
                             std::to_string(piece));
                ContentHash hash(kind);
                for (size_t at = 0; at < bytes.size(); at += piece) {
                    hash.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
                    if (at == 0) hash.Text();
                }
                EXPECT_EQ(hash.Text(), expected);
                hash.Reset();
                hash.Update(bytes.data(), bytes.size());
                EXPECT_EQ(hash.Text(), expected);
            }
        }
    }
}

TEST(HashesTest, HashTypeNames) {
    const struct {
        const char* name;
        bool bKnown;
        Kind kind;
    } cases[] = {{"MD5", true, Kind::MD5},       {"SHA1", true, Kind::SHA1},
                 {"QXOR", true, Kind::QuickXor}, {"DROPBOX", true, Kind::Dropbox},
                 {"md5", false, Kind::MD5},      {"all", false, Kind::MD5},
                 {"", false, Kind::MD5}};
    for (const auto& c : cases) {
        Kind kind = Kind::MD5;
        EXPECT_EQ(ContentHash::KindOf(c.name, kind), c.bKnown) << c.name;
        if (c.bKnown) {
            EXPECT_EQ(kind, c.kind) << c.name;
        }
    }
}

// However the stream is cut into pieces (within a buffer, across a buffer's end, larger than
// a buffer, and enough of them that the feeder has to wait for the hasher), its hash is the
// hash of the file that holds the same bytes.
TEST(BackgroundHashTest, AStreamFedInPiecesHashesLikeTheFileOfItsBytes) {
    constexpr size_t kBuffer = BackgroundHash::kBufferSize;
    const size_t kMany = 3 * BackgroundHash::kBuffers * kBuffer + 12345;
    const struct {
        size_t size, piece;
        Kind kind;
    } cases[] = {{0, 1, Kind::MD5},
                 {1, 1, Kind::MD5},
                 {kBuffer - 1, 4096, Kind::MD5},
                 {kBuffer, 7, Kind::MD5},
                 {kBuffer + 1, 7, Kind::MD5},
                 {kMany, 16384, Kind::MD5},
                 {kMany, 65537, Kind::MD5},
                 {kMany, kBuffer + 3, Kind::MD5},
                 {kMany, kMany, Kind::MD5},
                 {kMany, 65537, Kind::SHA1},
                 {kMany, 65537, Kind::QuickXor},
                 {kMany, 65537, Kind::Dropbox}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " in pieces of " + std::to_string(c.piece) +
                     " kind " + std::to_string(static_cast<int>(c.kind)));
        const std::string bytes = PseudoRandomBytes(c.size, c.size + c.piece);
        WriteTextFile(dir / "f", bytes);
        BackgroundHash hash(c.kind);
        for (size_t at = 0; at < bytes.size(); at += c.piece) {
            ASSERT_TRUE(hash.Feed(bytes.data() + at, std::min(c.piece, bytes.size() - at)));
        }
        EXPECT_EQ(hash.Hash(), FileHash(c.kind, dir / "f"));
    }
}

// A download that starts again from byte 0 restarts its hash: nothing fed before counts,
// neither a part of a buffer nor the buffers queued for the hasher or in its hands.
TEST(BackgroundHashTest, RestartDropsEveryByteFedBeforeIt) {
    const std::string many =
        PseudoRandomBytes(BackgroundHash::kBuffers * BackgroundHash::kBufferSize + 100, 3);
    const std::string last = PseudoRandomBytes(BackgroundHash::kBufferSize + 5, 4);
    TempDir dir;
    WriteTextFile(dir / "last", last);
    BackgroundHash hash(Kind::MD5);
    hash.Restart();
    ASSERT_TRUE(hash.Feed("abc", 3));
    hash.Restart();
    ASSERT_TRUE(hash.Feed(many.data(), many.size()));
    hash.Restart();
    ASSERT_TRUE(hash.Feed(last.data(), last.size()));
    EXPECT_EQ(hash.Hash(), Get_File_MD5_Hash(dir / "last"));
    hash.Restart();
    EXPECT_EQ(hash.Hash(), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Base64Test, StandardAlphabetPaddedWithoutLineBreaks) {
    struct Case {
        std::string data, expected;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"\xfb\xff", "+/8="},
        // Longer than one 64-character line of the filter's usual output.
        {std::string(60, 'a'),
         [] {
             std::string text;
             for (int i = 0; i < 20; ++i) text += "YWFh";
             return text;
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            Base64Encode(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size()),
            c.expected);
    }
}

}  // namespace
