#include "base/hashes.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "base/throw.h"

namespace {

constexpr size_t kReadSize = 1048576;
constexpr size_t kDropboxBlock = 4194304;
constexpr size_t kQxorRow = 160;
constexpr size_t kQxorWords = kQxorRow / sizeof(uint64_t);
constexpr size_t kQxorBlock = 128 * kQxorRow;
constexpr int kQxorWidthBytes = 20;
constexpr int kQxorShift = 11;

struct CloseFile {
    void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, CloseFile>;

struct FreeDigest {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestPtr = std::unique_ptr<EVP_MD_CTX, FreeDigest>;

// Logs `what` with the current errno's text and raises that errno; the log call must not
// change the code that is raised.
[[noreturn]] void FailWithErrno(const char* what) {
    int code = errno;
    LogPrintf("%s %s\n", what, strerror(code));
    THROW_SYSTEM_ERROR(code);
}

FilePtr OpenForHash(const std::string& path) {
    FilePtr file(fopen(path.c_str(), "rb"));
    if (!file) FailWithErrno("Open fail");
    return file;
}

DigestPtr StartDigest(const EVP_MD* type) {
    // A set-up failure sets no errno of its own: it is raised as code 0.
    errno = 0;
    DigestPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1) {
        FailWithErrno("EVP_DigestInit");
    }
    return context;
}

std::string Hex(const unsigned char* bytes, unsigned int length, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

std::string FinishHex(EVP_MD_CTX* context, bool upper) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    return Hex(digest, length, upper);
}

std::string WholeFileDigest(const std::string& path, const EVP_MD* type) {
    FilePtr file = OpenForHash(path);
    DigestPtr context = StartDigest(type);
    std::vector<unsigned char> buffer(kReadSize);
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        EVP_DigestUpdate(context.get(), buffer.data(), got);
    }
    if (ferror(file.get())) FailWithErrno("Read file fail");
    return FinishHex(context.get(), true);
}

}  // namespace

int quickXorHash(const char* path, unsigned char* out) {
    FilePtr file(fopen(path, "rb"));
    if (!file) return -1;

    // Byte k of the file lands in cell k mod 160. XOR-ing native words loaded and stored
    // with memcpy is the same byte-wise XOR on any byte order, and runs a word at a time.
    uint64_t cells[kQxorWords] = {};
    std::vector<unsigned char> block(kQxorBlock);
    uint64_t length = 0;
    for (;;) {
        size_t got = fread(block.data(), 1, block.size(), file.get());
        if (got == 0) break;
        length += got;
        if (got < block.size()) memset(block.data() + got, 0, block.size() - got);
        const unsigned char* row = block.data();
        for (size_t r = 0; r < kQxorBlock / kQxorRow; ++r, row += kQxorRow) {
            uint64_t words[kQxorWords];
            memcpy(words, row, sizeof(words));
            for (size_t w = 0; w < kQxorWords; ++w) cells[w] ^= words[w];
        }
    }
    // A hash of the bytes read so far would pass for the file's own: a read error fails
    // like an open error.
    if (ferror(file.get())) {
        int code = errno;
        LogPrintf("Read file fail %s\n", strerror(code));
        errno = code;
        return -1;
    }

    unsigned char cellBytes[kQxorRow];
    memcpy(cellBytes, cells, sizeof(cellBytes));
    unsigned char hash[kQxorWidthBytes] = {};
    for (int i = 0; i < static_cast<int>(kQxorRow); ++i) {
        int bit = kQxorShift * i;
        int shift = bit % 8;
        int index = (bit / 8) % kQxorWidthBytes;
        hash[index] ^= static_cast<unsigned char>(cellBytes[i] << shift);
        if (shift != 0) {
            hash[(index + 1) % kQxorWidthBytes] ^=
                static_cast<unsigned char>(cellBytes[i] >> (8 - shift));
        }
    }
    for (int i = 0; i < 8; ++i) hash[12 + i] ^= static_cast<unsigned char>(length >> (8 * i));
    for (int i = 0; i < kQxorWidthBytes; ++i) out[i] ^= hash[i];
    return 0;
}

std::string Get_File_QXor_Hash(std::string path) {
    unsigned char hash[kQxorWidthBytes] = {};
    if (quickXorHash(path.c_str(), hash) != 0) THROW_SYSTEM_ERROR(errno);
    return Base64Encode(hash, sizeof(hash));
}

std::string Get_Dropbox_Hash(std::string path) {
    DigestPtr overall = StartDigest(EVP_sha256());
    FilePtr file = OpenForHash(path);
    std::vector<unsigned char> buffer(kReadSize);
    while (!ferror(file.get()) && !feof(file.get())) {
        DigestPtr block = StartDigest(EVP_sha256());
        size_t blockRead = 0;
        while (blockRead < kDropboxBlock) {
            size_t want = std::min(buffer.size(), kDropboxBlock - blockRead);
            size_t got = fread(buffer.data(), 1, want, file.get());
            if (got == 0) break;
            EVP_DigestUpdate(block.get(), buffer.data(), got);
            blockRead += got;
        }
        if (ferror(file.get())) FailWithErrno("Read file fail");
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(block.get(), digest, &length);
        if (blockRead > 0) EVP_DigestUpdate(overall.get(), digest, length);
    }
    return FinishHex(overall.get(), true);
}

std::string Get_File_Sha1_Hash(std::string path) {
    return WholeFileDigest(path, EVP_sha1());
}

std::string Get_File_MD5_Hash(std::string path) {
    return WholeFileDigest(path, EVP_md5());
}

std::string Get_File_Part_MD5(FILE* file, long length) {
    if (!file) FailWithErrno("Open fail");
    DigestPtr context = StartDigest(EVP_md5());
    std::vector<unsigned char> buffer(kReadSize);
    long wanted = length;
    // A stream that simply ends early sets no errno: it is raised as code 0.
    errno = 0;
    size_t got = 1;
    while (wanted > 0 && got > 0) {
        size_t piece = std::min(buffer.size(), static_cast<size_t>(wanted));
        got = fread(buffer.data(), 1, piece, file);
        EVP_DigestUpdate(context.get(), buffer.data(), got);
        wanted -= static_cast<long>(got);
    }
    if (wanted != 0 || ferror(file)) FailWithErrno("Read file fail");
    return FinishHex(context.get(), false);
}
