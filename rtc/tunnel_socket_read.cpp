#include "tunnel_socket_read.h"

#include <event2/buffer.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <algorithm>

namespace {

size_t ReadInto(evbuffer* input, evutil_socket_t fd, size_t wanted) {
    evbuffer_iovec extents[2];
    const int count = evbuffer_reserve_space(input, static_cast<ev_ssize_t>(wanted), extents, 2);
    if (count <= 0) return 0;
    iovec vectors[2];
    size_t room = 0;
    for (int i = 0; i < count; ++i) {
        vectors[i].iov_base = extents[i].iov_base;
        vectors[i].iov_len = std::min(extents[i].iov_len, wanted - room);
        room += vectors[i].iov_len;
    }
    const ssize_t got = readv(fd, vectors, count);
    if (got <= 0) {
        evbuffer_commit_space(input, extents, 0);
        return 0;
    }
    size_t left = static_cast<size_t>(got);
    int used = 0;
    for (; used < count && left > 0; ++used) {
        extents[used].iov_len = std::min(vectors[used].iov_len, left);
        left -= extents[used].iov_len;
    }
    evbuffer_commit_space(input, extents, used);
    return static_cast<size_t>(got);
}

}  // namespace

size_t ReadWhatIsThere(bufferevent* buffEvent, size_t most) {
    const evutil_socket_t fd = bufferevent_getfd(buffEvent);
    if (fd < 0 || most == 0) return 0;
    // Only bytes known to be there are read, so the read below neither blocks nor meets the
    // end of the stream.
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0 || available <= 0) return 0;
    const size_t wanted = std::min(most, static_cast<size_t>(available));
    evbuffer* input = bufferevent_get_input(buffEvent);
    // A socket bufferevent keeps the end of its input frozen but while it reads itself.
    evbuffer_unfreeze(input, 0);
    const size_t got = ReadInto(input, fd, wanted);
    evbuffer_freeze(input, 0);
    return got;
}
