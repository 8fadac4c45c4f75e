#pragma once
// Content hashes of local files, in the forms the cloud services report for their files.
// Whole-file hashes raise std::system_error with the errno of the failure (0 when none was
// set) after logging "Open fail", "EVP_DigestInit" or "Read file fail"; no partial hash is
// ever returned.

#include <cstdio>
#include <string>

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
