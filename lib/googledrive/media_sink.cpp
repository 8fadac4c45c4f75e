#include "googledrive/media_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "base/throw.h"
#include "net/file_media.h"
#include "net/http_client.h"

namespace {

// The first byte of a "bytes <first>-<last>/<total>" range, or -1 for any other text.
int64_t RangeStart(const std::string& text) {
    const std::string prefix = "bytes ";
    if (text.compare(0, prefix.size(), prefix) != 0) return -1;
    const char* digits = text.c_str() + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long long start = strtoll(digits, &end, 10);
    if (end == digits || *end != '-' || errno != 0 || start < 0) return -1;
    return start;
}

}  // namespace

MediaSink::MediaSink(File_Media& media, int fd) : media(media), iFd(fd) {}

void MediaSink::Attach(HttpClient& client, int64_t mark) {
    client.SetMediaDownload(media);
    client.SetWriteData(&MediaSink::Write, this);
    pClient = &client;
    i64Mark = mark;
    bDecided = false;
}

void MediaSink::Decide() {
    bDecided = true;
    if (i64Mark == 0) return;
    std::string range;
    if (pClient) {
        auto found = pClient->mapResponseHeader.find("Content-Range");
        if (found != pClient->mapResponseHeader.end()) range = found->second;
    }
    if (RangeStart(range) == i64Mark) return;
    LogPrintf("Reply does not continue at %ld (Content-Range '%s'): writing from 0\n",
              static_cast<long>(i64Mark), range.c_str());
    Restart();
}

void MediaSink::Finish() {
    if (!bDecided) Decide();
    pClient = nullptr;
}

void MediaSink::Restart() {
    media.Set_Pos(0);
    if (ftruncate(iFd, 0) != 0) THROW_SYSTEM_ERROR(errno);
    i64Mark = 0;
    hash.Restart();
}

std::string MediaSink::Md5() {
    return hash.Md5();
}

size_t MediaSink::Write(char* data, size_t size, size_t count, void* sink) {
    auto* self = static_cast<MediaSink*>(sink);
    if (!self->bDecided) {
        // Nothing may leave a transfer callback: a failure stops the transfer instead.
        try {
            self->Decide();
        } catch (const std::exception& error) {
            LogPrintf("Restart of the download file failed %s\n", error.what());
            return 0;
        }
    }
    const size_t written = File_Media::Download_Callback(data, size, count, &self->media);
    try {
        // A stream that can no longer be hashed could never be checked: stop at once.
        if (!self->hash.Feed(data, written * size)) return 0;
    } catch (const std::exception& error) {
        LogPrintf("Hashing of the download failed %s\n", error.what());
        return 0;
    }
    return written;
}
