#include "base/background_md5.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/throw.h"

namespace {

void StartDigest(EVP_MD_CTX* context) {
    if (!context || EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) {
        THROW_RUNTIME_ERROR("EVP_DigestInit");
    }
}

}  // namespace

BackgroundMd5::BackgroundMd5() : upDigest(EVP_MD_CTX_new()) {
    StartDigest(upDigest.get());
    hasher = std::thread(&BackgroundMd5::Run, this);
}

BackgroundMd5::~BackgroundMd5() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        bStop = true;
    }
    changed.notify_all();
    hasher.join();
}

bool BackgroundMd5::TakeBufferToFill(std::unique_lock<std::mutex>& lock) {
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

void BackgroundMd5::HandOver(std::unique_lock<std::mutex>& lock) {
    if (!bFilling || filling.iUsed == 0) return;
    dequeQueued.push_back(std::move(filling));
    bFilling = false;
    lock.unlock();
    changed.notify_all();
    lock.lock();
}

bool BackgroundMd5::Feed(const void* data, size_t length) {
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

void BackgroundMd5::Restart() {
    std::unique_lock<std::mutex> lock(mutex);
    filling.iUsed = 0;
    while (!dequeQueued.empty()) {
        vecFree.push_back(std::move(dequeQueued.front()));
        dequeQueued.pop_front();
    }
    changed.notify_all();
    // The buffer in the hasher's hands goes into the digest that is about to start again.
    changed.wait(lock, [&] { return !bHashing || bFailed; });
    if (bFailed) return;
    StartDigest(upDigest.get());
}

std::string BackgroundMd5::Md5() {
    std::unique_lock<std::mutex> lock(mutex);
    HandOver(lock);
    changed.wait(lock, [&] { return (dequeQueued.empty() && !bHashing) || bFailed; });
    if (bFailed) THROW_RUNTIME_ERROR("EVP_DigestUpdate");
    // The stream may go on after this: the digest is finished on a copy.
    std::unique_ptr<EVP_MD_CTX, FreeDigest> copy(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), upDigest.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
        THROW_RUNTIME_ERROR("EVP_DigestFinal");
    }
    static const char* kDigits = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

void BackgroundMd5::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [&] { return bStop || !dequeQueued.empty(); });
        if (bStop) return;
        Buffer buffer = std::move(dequeQueued.front());
        dequeQueued.pop_front();
        bHashing = true;
        lock.unlock();
        const bool bHashed =
            EVP_DigestUpdate(upDigest.get(), buffer.upData.get(), buffer.iUsed) == 1;
        lock.lock();
        bHashing = false;
        vecFree.push_back(std::move(buffer));
        if (!bHashed) {
            LogPrintf("EVP_DigestUpdate failed: the stream has no hash\n");
            bFailed = true;
        }
        lock.unlock();
        changed.notify_all();
        lock.lock();
        if (bFailed) return;
    }
}
