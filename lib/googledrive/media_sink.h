#pragma once
// Where the body of one media reply lands in a download's temporary file. A reply that
// continues the file at its mark (206 whose "Content-Range" starts there) is appended; any
// other reply (a whole file answered 200 to a resumed request, a range elsewhere, an error
// body) starts the file again from byte 0, so the file never ends as two replies joined.
// The bytes are hashed as they are written, on a thread of their own beside the transfer,
// so the finished file can be checked without reading it again and without the receiving
// thread waiting for the hash.

#include <cstdint>
#include <string>

#include "base/autofd.h"
#include "base/background_md5.h"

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
    // MD5 of the bytes the file holds, upper-case hex, once the hasher has taken them all.
    std::string Md5();

    static size_t Write(char* data, size_t size, size_t count, void* sink);

  private:
    void Decide();

    File_Media& media;
    int iFd;
    HttpClient* pClient = nullptr;
    int64_t i64Mark = 0;
    bool bDecided = true;
    BackgroundMd5 hash;
};
