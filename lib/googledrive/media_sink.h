#pragma once
// Where the body of one media reply lands in a download's temporary file. A reply that
// continues the file at its mark (206 whose "Content-Range" starts there) is appended; any
// other reply (a whole file answered 200 to a resumed request, a range elsewhere, an error
// body) starts the file again from byte 0, so the file never ends as two replies joined.
// The bytes are hashed as they are written, so the finished file can be checked without
// reading it again.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/autofd.h"

class File_Media;
class HttpClient;

class MediaSink {
  public:
    // `fd` is a descriptor of the medium's target file of our own, for truncating it.
    MediaSink(File_Media& media, int fd);

    // Routes `client`'s body through this sink; `mark` is where a resumed reply continues.
    void Attach(HttpClient& client, int64_t mark);
    // After the transfer: settles a reply that brought no body the same way.
    void Finish();
    // Empties the file, puts the mark back to 0 and starts the hash again.
    void Restart();
    // MD5 of the bytes the file holds, upper-case hex.
    std::string Md5() const;

    static size_t Write(char* data, size_t size, size_t count, void* sink);

  private:
    struct FreeDigest {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };

    void Decide();
    void ResetDigest();

    File_Media& media;
    int iFd;
    HttpClient* pClient = nullptr;
    int64_t i64Mark = 0;
    bool bDecided = true;
    std::unique_ptr<EVP_MD_CTX, FreeDigest> upDigest;
};
