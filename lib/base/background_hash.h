#pragma once
// One content hash of a stream of bytes, worked out on a thread of its own, so that the
// thread that receives the bytes goes on receiving while earlier bytes are hashed. The bytes
// are copied into a few buffers that the hasher takes in the order they were filled: however
// long the stream, it holds at most kBuffers * kBufferSize bytes, and a feeder that gets that
// far ahead of the hasher waits for a buffer to come free.
//
// One thread feeds the stream and asks for its hash. The hasher lives as long as the
// object: the destructor stops it, dropping what it has not hashed yet, and joins it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hashes.h"

class BackgroundHash {
  public:
    static constexpr size_t kBufferSize = 262144;
    static constexpr size_t kBuffers = 8;

    // Starts the hasher; raises what ContentHash and std::thread raise when they cannot.
    explicit BackgroundHash(ContentHash::Kind kind);
    ~BackgroundHash();
    BackgroundHash(const BackgroundHash&) = delete;
    BackgroundHash& operator=(const BackgroundHash&) = delete;

    // Adds `length` bytes to the stream, waiting while every buffer is in use. Returns false
    // without taking them once the hasher has failed: the stream has no hash any more. May
    // raise std::bad_alloc for a buffer.
    bool Feed(const void* data, size_t length);
    // Drops every byte fed so far: the stream starts again, empty.
    void Restart();
    // The hash of every byte fed since the start (or the last Restart), in the form of the
    // file function of its kind, once the hasher has taken them all. Raises
    // std::runtime_error when the hasher failed.
    std::string Hash();

  private:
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
    bool bStop = false;
    bool bFailed = false;
    // Used by the hasher while bHashing; by others only while it is idle, under the lock.
    ContentHash hash;
    // Last, so that everything it uses exists before it starts.
    std::thread hasher;
};
