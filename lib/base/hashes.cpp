#include "base/hashes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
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

void InitDigest(EVP_MD_CTX* context, const EVP_MD* type) {
    // A set-up failure sets no errno of its own: it is raised as code 0.
    errno = 0;
    if (!context || EVP_DigestInit_ex(context, type, nullptr) != 1) FailWithErrno("EVP_DigestInit");
}

DigestPtr StartDigest(const EVP_MD* type) {
    DigestPtr context(EVP_MD_CTX_new());
    InitDigest(context.get(), type);
    return context;
}

void UpdateDigest(EVP_MD_CTX* context, const void* data, size_t length) {
    if (EVP_DigestUpdate(context, data, length) != 1) THROW_RUNTIME_ERROR("EVP_DigestUpdate");
}

// Finishes a copy of `context`, which may go on taking bytes.
size_t FinishCopy(const EVP_MD_CTX* context, unsigned char* digest) {
    DigestPtr copy(EVP_MD_CTX_new());
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
        THROW_RUNTIME_ERROR("EVP_DigestFinal");
    }
    return length;
}

// The 160-bit register of the QuickXorHash. Byte k of the stream lands in cell k mod 160 of
// the cells, which are shifted into the register only at the end. XOR-ing native words
// loaded and stored with memcpy is the same byte-wise XOR on any byte order, and runs a word
// at a time.
class QuickXor {
  public:
    void Update(const unsigned char* data, size_t length) {
        unsigned char* cellBytes = reinterpret_cast<unsigned char*>(cells);
        size_t at = static_cast<size_t>(i64Length % kQxorRow);
        i64Length += length;
        for (; length > 0 && at != 0; --length, at = (at + 1) % kQxorRow) cellBytes[at] ^= *data++;
        for (; length >= kQxorRow; length -= kQxorRow, data += kQxorRow) {
            uint64_t words[kQxorWords];
            memcpy(words, data, sizeof(words));
            for (size_t w = 0; w < kQxorWords; ++w) cells[w] ^= words[w];
        }
        for (size_t i = 0; i < length; ++i) cellBytes[i] ^= data[i];
    }

    // XORs the hash of the bytes so far into the 20 bytes at `out`.
    void XorInto(unsigned char* out) const {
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
        for (int i = 0; i < 8; ++i) {
            hash[12 + i] ^= static_cast<unsigned char>(i64Length >> (8 * i));
        }
        for (int i = 0; i < kQxorWidthBytes; ++i) out[i] ^= hash[i];
    }

    void Reset() { *this = QuickXor(); }

  private:
    uint64_t cells[kQxorWords] = {};
    uint64_t i64Length = 0;
};

}  // namespace

struct ContentHash::State {
    virtual ~State() = default;
    virtual void Update(const unsigned char* data, size_t length) = 0;
    virtual std::string Text() const = 0;
    virtual void Reset() = 0;
};

namespace {

class DigestState : public ContentHash::State {
  public:
    explicit DigestState(const EVP_MD* type) : pType(type), upContext(StartDigest(type)) {}
    void Update(const unsigned char* data, size_t length) override {
        UpdateDigest(upContext.get(), data, length);
    }
    std::string Text() const override {
        unsigned char digest[EVP_MAX_MD_SIZE];
        return HexDigits(digest, FinishCopy(upContext.get(), digest));
    }
    void Reset() override { InitDigest(upContext.get(), pType); }

  private:
    const EVP_MD* pType;
    DigestPtr upContext;
};

class QuickXorState : public ContentHash::State {
  public:
    void Update(const unsigned char* data, size_t length) override { hash.Update(data, length); }
    std::string Text() const override {
        unsigned char bytes[kQxorWidthBytes] = {};
        hash.XorInto(bytes);
        return Base64Encode(bytes, sizeof(bytes));
    }
    void Reset() override { hash.Reset(); }

  private:
    QuickXor hash;
};

// SHA-256 over the SHA-256 digests of the stream's 4 MiB blocks; a stream that ends on a
// block's end has no empty block after it.
class DropboxState : public ContentHash::State {
  public:
    DropboxState() : upOverall(StartDigest(EVP_sha256())), upBlock(StartDigest(EVP_sha256())) {}
    void Update(const unsigned char* data, size_t length) override {
        while (length > 0) {
            const size_t piece = std::min(length, kDropboxBlock - iBlockUsed);
            UpdateDigest(upBlock.get(), data, piece);
            iBlockUsed += piece;
            data += piece;
            length -= piece;
            if (iBlockUsed == kDropboxBlock) {
                unsigned char digest[EVP_MAX_MD_SIZE];
                UpdateDigest(upOverall.get(), digest, FinishCopy(upBlock.get(), digest));
                InitDigest(upBlock.get(), EVP_sha256());
                iBlockUsed = 0;
            }
        }
    }
    std::string Text() const override {
        DigestPtr overall(EVP_MD_CTX_new());
        if (!overall || EVP_MD_CTX_copy_ex(overall.get(), upOverall.get()) != 1) {
            THROW_RUNTIME_ERROR("EVP_DigestFinal");
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        if (iBlockUsed > 0) UpdateDigest(overall.get(), digest, FinishCopy(upBlock.get(), digest));
        return HexDigits(digest, FinishCopy(overall.get(), digest));
    }
    void Reset() override {
        InitDigest(upOverall.get(), EVP_sha256());
        InitDigest(upBlock.get(), EVP_sha256());
        iBlockUsed = 0;
    }

  private:
    DigestPtr upOverall;
    DigestPtr upBlock;
    size_t iBlockUsed = 0;
};

// Feeds the whole file at `path` to a hash of `kind`; fails before any text is made.
std::string WholeFileHash(const std::string& path, ContentHash::Kind kind) {
    FilePtr file = OpenForHash(path);
    ContentHash hash(kind);
    std::vector<unsigned char> buffer(kReadSize);
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        hash.Update(buffer.data(), got);
    }
    if (ferror(file.get())) FailWithErrno("Read file fail");
    return hash.Text();
}

}  // namespace

bool ContentHash::KindOf(const std::string& type, Kind& kind) {
    static const struct {
        const char* name;
        Kind kind;
    } kNames[] = {{"MD5", Kind::MD5},
                  {"SHA1", Kind::SHA1},
                  {"QXOR", Kind::QuickXor},
                  {"DROPBOX", Kind::Dropbox}};
    for (const auto& named : kNames) {
        if (type == named.name) {
            kind = named.kind;
            return true;
        }
    }
    return false;
}

ContentHash::ContentHash(Kind kind) {
    switch (kind) {
        case Kind::MD5:
            upState = std::make_unique<DigestState>(EVP_md5());
            break;
        case Kind::SHA1:
            upState = std::make_unique<DigestState>(EVP_sha1());
            break;
        case Kind::QuickXor:
            upState = std::make_unique<QuickXorState>();
            break;
        case Kind::Dropbox:
            upState = std::make_unique<DropboxState>();
            break;
    }
}

ContentHash::~ContentHash() = default;
ContentHash::ContentHash(ContentHash&&) noexcept = default;
ContentHash& ContentHash::operator=(ContentHash&&) noexcept = default;

void ContentHash::Update(const void* data, size_t length) {
    upState->Update(static_cast<const unsigned char*>(data), length);
}

std::string ContentHash::Text() const {
    return upState->Text();
}

void ContentHash::Reset() {
    upState->Reset();
}

std::string HexDigits(const unsigned char* bytes, size_t length) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

int quickXorHash(const char* path, unsigned char* out) {
    FilePtr file(fopen(path, "rb"));
    if (!file) return -1;
    QuickXor hash;
    std::vector<unsigned char> buffer(kReadSize);
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        hash.Update(buffer.data(), got);
    }
    // A hash of the bytes read so far would pass for the file's own: a read error fails
    // like an open error.
    if (ferror(file.get())) {
        int code = errno;
        LogPrintf("Read file fail %s\n", strerror(code));
        errno = code;
        return -1;
    }
    hash.XorInto(out);
    return 0;
}

std::string Get_File_QXor_Hash(std::string path) {
    unsigned char hash[kQxorWidthBytes] = {};
    if (quickXorHash(path.c_str(), hash) != 0) THROW_SYSTEM_ERROR(errno);
    return Base64Encode(hash, sizeof(hash));
}

std::string Get_Dropbox_Hash(std::string path) {
    return WholeFileHash(path, ContentHash::Kind::Dropbox);
}

std::string Get_File_Sha1_Hash(std::string path) {
    return WholeFileHash(path, ContentHash::Kind::SHA1);
}

std::string Get_File_MD5_Hash(std::string path) {
    return WholeFileHash(path, ContentHash::Kind::MD5);
}

std::string Get_File_Part_MD5(FILE* file, long length) {
    if (!file) FailWithErrno("Open fail");
    ContentHash hash(ContentHash::Kind::MD5);
    std::vector<unsigned char> buffer(kReadSize);
    long wanted = length;
    // A stream that simply ends early sets no errno: it is raised as code 0.
    errno = 0;
    size_t got = 1;
    while (wanted > 0 && got > 0) {
        size_t piece = std::min(buffer.size(), static_cast<size_t>(wanted));
        got = fread(buffer.data(), 1, piece, file);
        hash.Update(buffer.data(), got);
        wanted -= static_cast<long>(got);
    }
    if (wanted != 0 || ferror(file)) FailWithErrno("Read file fail");
    std::string text = hash.Text();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}
