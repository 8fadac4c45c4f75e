#pragma once
// The MD5 of a stream of bytes, worked out on a thread of its own, so that the thread that
// receives the bytes goes on receiving while earlier bytes are hashed. The bytes are copied
// into a few buffers that the hasher takes in the order they were filled: however long the
// stream, it holds at most kBuffers * kBufferSize bytes, and a feeder that gets that far
// ahead of the hasher waits for a buffer to come free.
//
// One thread feeds the stream and asks for its hash. The hasher lives as long as the
// object: the destructor stops it, dropping what it has not hashed yet, and joins it.

#include <openssl/evp.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BackgroundMd5 {
  public:
    static constexpr size_t kBufferSize = 262144;
    static constexpr size_t kBuffers = 8;

    // Starts the hasher; raises what std::thread raises when it cannot.
    BackgroundMd5();
    ~BackgroundMd5();
    BackgroundMd5(const BackgroundMd5&) = delete;
    BackgroundMd5& operator=(const BackgroundMd5&) = delete;

    // Adds `length` bytes to the stream, waiting while every buffer is in use. Returns false
    // without taking them once the hasher has failed: the stream has no hash any more. May
    // raise std::bad_alloc for a buffer.
    bool Feed(const void* data, size_t length);
    // Drops every byte fed so far: the stream starts again, empty.
    void Restart();
    // MD5 of every byte fed since the start (or the last Restart), 32 upper-case hex digits,
    // once the hasher has taken them all. Raises std::runtime_error when the hasher failed.
    std::string Md5();

  private:
    struct FreeDigest {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    struct Buffer {
        std::unique_ptr<char[]> upData;
        size_t iUsed = 0;
    };

    // The buffer to fill next: the one being filled, a free one, a new one while fewer than
    // kBuffers exist, or the next one the hasher gives back.
    bool TakeBufferToFill(std::unique_lock<std::mutex>& lock);
    // Queues the buffer being filled for the hasher, when it holds anything.
    void HandOver(std::unique_lock<std::mutex>& lock);
    void Run();

    std::mutex mutex;
    std::condition_variable changed;
    // Filled by the feeder without the lock: no other thread touches it.
    Buffer filling;
    bool bFilling = false;
    std::deque<Buffer> dequeQueued;
    std::vector<Buffer> vecFree;
    size_t iBuffers = 0;
    // The hasher is hashing a buffer it took from the queue.
    bool bHashing = false;
    // The hasher is to start its digest again before it takes the next buffer.
    bool bRestart = false;
    bool bStop = false;
    bool bFailed = false;
    // Used by the hasher while bHashing; by others only while it is idle, under the lock.
    std::unique_ptr<EVP_MD_CTX, FreeDigest> upDigest;
    // Last, so that everything it uses exists before it starts.
    std::thread hasher;
};
