#pragma once
// Content hashes of local files, in the forms the cloud services report for their files.
// Whole-file hashes raise std::system_error with the errno of the failure (0 when none was
// set) after logging "Open fail", "EVP_DigestInit" or "Read file fail"; no partial hash is
// ever returned.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// One of the four content hashes worked out over bytes fed in pieces of any size: the bytes of
// a file, fed in order, give the same text as the file function of that hash.
class ContentHash {
  public:
    enum class Kind { MD5, SHA1, QuickXor, Dropbox };

    // The kind that a hash type name of the storage interface ("MD5", "SHA1", "QXOR",
    // "DROPBOX") stands for; false for any other name.
    static bool KindOf(const std::string& type, Kind& kind);

    // Raises std::system_error 0 after logging "EVP_DigestInit" when no digest can be set up.
    explicit ContentHash(Kind kind);
    ~ContentHash();
    ContentHash(ContentHash&&) noexcept;
    ContentHash& operator=(ContentHash&&) noexcept;

    // Raises std::runtime_error when the digest library fails: the stream has no hash then.
    void Update(const void* data, size_t length);
    // The hash of every byte fed since the start (or the last Reset), in the form of the file
    // function; the stream may go on after it.
    std::string Text() const;
    // Drops every byte fed so far.
    void Reset();

    // The work of one kind; defined beside the functions.
    struct State;

  private:
    std::unique_ptr<State> upState;
};

// `length` bytes as upper-case hexadecimal digits, two per byte.
std::string HexDigits(const unsigned char* bytes, size_t length);

// XORs the QuickXorHash of the file into the 20 bytes at `out` (which the caller zeroes).
// Returns 0, or -1 with errno set when the file cannot be opened or read; `out` is then
// untouched.
int quickXorHash(const char* path, unsigned char* out);

// QuickXorHash as 28 characters of Base64.
std::string Get_File_QXor_Hash(std::string path);
// SHA-256 over the SHA-256 digests of the file's 4 MiB blocks, 64 upper-case hex digits.
std::string Get_Dropbox_Hash(std::string path);
// 40 upper-case hex digits.
std::string Get_File_Sha1_Hash(std::string path);
// 32 upper-case hex digits.
std::string Get_File_MD5_Hash(std::string path);
// MD5 of the next `length` bytes of `file`, 32 lower-case hex digits. The stream is left
// `length` bytes further on; a stream that ends first (or a negative length) is a failure.
std::string Get_File_Part_MD5(FILE* file, long length);
