#include "base/background_hash.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/log.h"
#include "base/throw.h"

BackgroundHash::BackgroundHash(ContentHash::Kind kind) : hash(kind) {
    hasher = std::thread(&BackgroundHash::Run, this);
}

BackgroundHash::~BackgroundHash() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        bStop = true;
    }
    changed.notify_all();
    hasher.join();
}

bool BackgroundHash::TakeBufferToFill(std::unique_lock<std::mutex>& lock) {
    if (bFilling) return true;
    changed.wait(lock, [&] { return bFailed || !vecFree.empty() || iBuffers < kBuffers; });
    if (bFailed) return false;
    if (!vecFree.empty()) {
        filling = std::move(vecFree.back());
        vecFree.pop_back();
    } else {
        filling.upData = std::make_unique_for_overwrite<char[]>(kBufferSize);
        ++iBuffers;
    }
    filling.iUsed = 0;
    bFilling = true;
    return true;
}

void BackgroundHash::HandOver(std::unique_lock<std::mutex>& lock) {
    if (!bFilling || filling.iUsed == 0) return;
    dequeQueued.push_back(std::move(filling));
    bFilling = false;
    lock.unlock();
    changed.notify_all();
    lock.lock();
}

bool BackgroundHash::Feed(const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        if (!bFilling) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!TakeBufferToFill(lock)) return false;
        }
        const size_t piece = std::min(length, kBufferSize - filling.iUsed);
        memcpy(filling.upData.get() + filling.iUsed, bytes, piece);
        filling.iUsed += piece;
        bytes += piece;
        length -= piece;
        if (filling.iUsed == kBufferSize) {
            std::unique_lock<std::mutex> lock(mutex);
            HandOver(lock);
        }
    }
    return true;
}

void BackgroundHash::Restart() {
    std::unique_lock<std::mutex> lock(mutex);
    filling.iUsed = 0;
    while (!dequeQueued.empty()) {
        vecFree.push_back(std::move(dequeQueued.front()));
        dequeQueued.pop_front();
    }
    changed.notify_all();
    // The buffer in the hasher's hands goes into the hash that is about to start again.
    changed.wait(lock, [&] { return !bHashing || bFailed; });
    if (bFailed) return;
    hash.Reset();
}

std::string BackgroundHash::Hash() {
    std::unique_lock<std::mutex> lock(mutex);
    HandOver(lock);
    changed.wait(lock, [&] { return (dequeQueued.empty() && !bHashing) || bFailed; });
    if (bFailed) THROW_RUNTIME_ERROR("EVP_DigestUpdate");
    return hash.Text();
}

void BackgroundHash::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [&] { return bStop || !dequeQueued.empty(); });
        if (bStop) return;
        Buffer buffer = std::move(dequeQueued.front());
        dequeQueued.pop_front();
        bHashing = true;
        lock.unlock();
        bool bHashed = true;
        try {
            hash.Update(buffer.upData.get(), buffer.iUsed);
        } catch (const std::exception&) {
            bHashed = false;
        }
        lock.lock();
        bHashing = false;
        vecFree.push_back(std::move(buffer));
        if (!bHashed) {
            LogPrintf("Hash update failed: the stream has no hash\n");
            bFailed = true;
        }
        lock.unlock();
        changed.notify_all();
        lock.lock();
        if (bFailed) return;
    }
}
